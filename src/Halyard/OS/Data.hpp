#pragma once
// The per-distribution data layer: one data class per distribution and major
// version ("Debian12", "Almalinux9"), each a fixed table of answers to named
// queries, and the generic Linux class used for anything else.
//
// Every class answers every query name of the generic class; the set of names
// is fixed, so asking for any other name is a programming error.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Halyard::OS {

/// A list answer; an element may be undefined.
using List = std::vector<std::optional<std::string>>;
using Map = std::map<std::string, std::string>;
using Value = std::variant<bool, std::string, List, Map>;

/// Ways the system time zone is set (answers of "setup_tz_method").
inline constexpr std::string_view TZ_METHOD_TIMEDATECTL = "timedatectl";
inline constexpr std::string_view TZ_METHOD_SYSCONFIG = "sysconfig";

class Data {
 public:
  Data(std::string class_name, std::string display_name, std::map<std::string, Value, std::less<>> answers);

  /// "Debian12", "Rocky8", or "Linux" for the generic class.
  const std::string& class_name() const { return class_name_; }
  /// Human name of the distribution ("AlmaLinux", "Ubuntu").
  const std::string& display_name() const { return display_name_; }
  /// The answer to query `name`; a name outside query_names() throws
  /// ProgrammingError naming it.
  const Value& query(std::string_view name) const;

 private:
  std::string class_name_;
  std::string display_name_;
  std::map<std::string, Value, std::less<>> answers_;
};

/// Class name of the generic data class.
inline constexpr std::string_view GENERIC_CLASS = "Linux";

/// Every query name, sorted.
const std::vector<std::string>& query_names();

/// The data class `class_name` ("Ubuntu22"); nothing when there is none.
std::unique_ptr<Data> make_data(std::string_view class_name);
/// The generic Linux class.
std::unique_ptr<Data> make_generic_data();
/// Names of every distribution class, sorted.
std::vector<std::string> data_class_names();

/// Class name -> what builds that class's data. A class is built only when
/// it is asked for: a run needs the one of its own distribution, and building
/// every table of every distribution at start-up cost more than the run's
/// own work.
using Builders = std::map<std::string, std::function<Data()>, std::less<>>;

namespace Family {
// The classes of one family.
Builders debian();
Builders rhel();
// The generic answers every class starts from.
std::map<std::string, Value, std::less<>> generic_answers();
}  // namespace Family

}  // namespace Halyard::OS
