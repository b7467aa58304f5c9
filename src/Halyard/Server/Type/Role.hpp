#pragma once
// Server roles: function areas (DNS, FTP, receiving mail, ...) that own
// services and that the administrator can switch off.
//
// Each role is one immutable object of its own class, found through the
// registry by class name ("Halyard::Server::Type::Role::DNS") or short name
// ("DNS"). Whether a role is enabled and available is decided once per
// process and class and kept in process-wide caches: a touch file created
// later in the same run is not noticed until the cache entry is unset.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Halyard::Server::Type::Role {

/// Directory of the role touch files: <dir>/<short name> switches the role off.
inline std::string ROLES_TOUCHFILE_BASE_PATH = "/var/halyard/roles/disabled";
/// Namespace prefix of every role class name.
inline constexpr std::string_view CLASS_PREFIX = "Halyard::Server::Type::Role::";

class Base {
 public:
  virtual ~Base() = default;

  /// Full class name, CLASS_PREFIX + short name.
  virtual std::string class_name() const = 0;
  /// The class name after its last "::".
  std::string short_name() const;

  /// Enabled when available and switched on; cached per class.
  bool is_enabled() const;
  /// _is_available, cached per class.
  bool is_available() const;
  /// Throws RoleDisabled with the short name when the role is not enabled.
  void verify_enabled() const;

  virtual std::vector<std::string> SERVICES() const { return {}; }
  virtual std::vector<std::string> RESTART_SERVICES() const { return {}; }
  std::vector<std::string> SERVICE_SUBDOMAINS() const { return _SERVICE_SUBDOMAINS(); }
  std::vector<std::string> RPM_TARGETS() const { return _RPM_TARGETS(); }

  virtual bool _is_available() const { return true; }
  /// Plain roles cannot be switched off.
  virtual bool _is_enabled() const { return true; }
  /// Display name; the base throws NotImplemented.
  virtual std::string _NAME() const;
  virtual std::string _DESCRIPTION() const;
  virtual std::vector<std::string> _SERVICE_SUBDOMAINS() const { return {}; }
  virtual std::vector<std::string> _RPM_TARGETS() const { return {}; }
};

/// A role switched off by the presence of its touch file.
class TouchFileRole : public Base {
 public:
  /// True exactly when the touch file does not exist.
  bool _is_enabled() const override;
  /// Whether the touch file exists. Throws an IO failure naming the path when
  /// it cannot be tested for a reason other than its absence.
  bool check_touchfile() const;
  /// Path of the touch file; the base throws NotImplemented.
  virtual std::string _TOUCHFILE() const;
};

/// Every role class name, in ASCII order of the short names.
const std::vector<std::string>& registry();
/// The role of a class name or short name; nullptr for an unknown role.
const Base* find(std::string_view name);
/// Class name of a short name (CLASS_PREFIX + name); class names unchanged.
std::string class_name_of(std::string_view name);

/// Process-wide memory of the enabled answer, per class name.
namespace EnabledCache {
/// Stores and returns the value; a value other than 0 or 1, or a name that is
/// not a role class name, is a programming error.
int set(std::string_view class_name, int value);
std::optional<int> get(std::string_view class_name);
std::optional<int> unset(std::string_view class_name);
void _unset_all();
}  // namespace EnabledCache

/// Process-wide memory of _is_available, per class name.
std::map<std::string, bool, std::less<>>& _AVAILABLE_CACHE();

/// The PostgreSQL availability flag of the product's global data cache, read
/// through the cache's own reader and truth rule (absent, null, false, 0,
/// empty and "0" are false; a missing, unreadable or malformed cache is
/// empty), so every component that reads the flag agrees on it.
bool postgres_flag();

}  // namespace Halyard::Server::Type::Role
