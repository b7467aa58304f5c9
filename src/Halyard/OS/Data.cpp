/*
 * Each data class is one answer table keyed by query name. A transparent comparator lets
 * string_view names be looked up without building a string. The registry merges the Debian and
 * RHEL builders once, and make_data runs a builder only when its class is asked for. The generic
 * table defines the set of query names: family tables start from a copy of it and override
 * entries, so each class carries every name.
 */
#include "Halyard/OS/Data.hpp"

#include <algorithm>

#include "Halyard/Exception.hpp"

namespace Halyard::OS {

Data::Data(std::string class_name, std::string display_name, std::map<std::string, Value, std::less<>> answers)
    : class_name_(std::move(class_name)), display_name_(std::move(display_name)), answers_(std::move(answers)) {}

const Value& Data::query(std::string_view name) const {
  // std::less<> makes this find accept a string_view directly. An unknown name throws instead of
  // inserting a default.
  auto it = answers_.find(name);
  if (it == answers_.end())
    throw Exception::create("ProgrammingError",
                            {{"message", "the operating-system data has no query named \"" + std::string(name) + "\""}});
  return it->second;
}

namespace Family {

// Returns a fresh map on each call; family builders copy it and override entries.
std::map<std::string, Value, std::less<>> generic_answers() {
  return {
      {"base_distro", std::string("linux")},
      // Programs whose directory differs between distributions; the common
      // ones are in the system table of Halyard::Binaries.
      {"binary_locations", Map{{"systemctl", "/usr/bin"}, {"ps", "/usr/bin"}, {"mount", "/usr/bin"},
                               {"spamd", "/usr/bin"}}},
      {"cron_bin_path", std::string("/usr/sbin/cron")},
      {"is_supported", false},
      {"maillog_path", std::string("/var/log/maillog")},
      // No package back end is known for an unknown distribution.
      {"package_manager", std::string()},
      {"package_manager_module", std::string()},
      {"pretty_distro", std::string("Linux")},
      {"retry_rpm_cmd_no_tty_hack", false},
      {"setup_tz_method", std::string(TZ_METHOD_TIMEDATECTL)},
      {"systemd_service_name_map", Map{}},
      {"systemd_unit_dirs", List{"/etc/systemd/system", "/usr/lib/systemd/system", "/lib/systemd/system"}},
  };
}

}  // namespace Family

namespace {

const Builders& registry() {
  // Built once, on the first call. std::map::merge leaves a duplicate key in the source, so a
  // class name in both families keeps the Debian builder.
  static const auto classes = [] {
    auto all = Family::debian();
    all.merge(Family::rhel());
    return all;
  }();
  return classes;
}

}  // namespace

const std::vector<std::string>& query_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    // Query names come from the generic table alone, which is why every class must answer exactly
    // these names.
    for (const auto& [name, value] : Family::generic_answers()) out.push_back(name);
    return out;  // map order is sorted order
  }();
  return names;
}

std::unique_ptr<Data> make_data(std::string_view class_name) {
  // Nothing is cached here: each call runs the builder and returns a new table, and an unknown
  // name gives nullptr so the caller can fall back.
  auto it = registry().find(class_name);
  if (it == registry().end()) return nullptr;
  return std::make_unique<Data>(it->second());
}

std::unique_ptr<Data> make_generic_data() {
  return std::make_unique<Data>(std::string(GENERIC_CLASS), "Linux", Family::generic_answers());
}

std::vector<std::string> data_class_names() {
  std::vector<std::string> out;
  for (const auto& [name, data] : registry()) out.push_back(name);
  return out;
}

}  // namespace Halyard::OS
