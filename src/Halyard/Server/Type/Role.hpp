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
  /// Why the role is not enabled, in words that name what decides and how to
  /// change it; empty when it is enabled.
  std::string why_not_enabled() const;

  virtual std::vector<std::string> SERVICES() const { return {}; }
  virtual std::vector<std::string> RESTART_SERVICES() const { return {}; }
  std::vector<std::string> SERVICE_SUBDOMAINS() const { return _SERVICE_SUBDOMAINS(); }
  std::vector<std::string> RPM_TARGETS() const { return _RPM_TARGETS(); }

  virtual bool _is_available() const { return true; }
  /// Why _is_available is false (what decides, and how to change it).
  virtual std::string _why_unavailable() const { return "this server does not provide it"; }
  /// Plain roles cannot be switched off.
  virtual bool _is_enabled() const { return true; }
  /// Why _is_enabled is false.
  virtual std::string _why_switched_off() const { return "it is switched off"; }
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
  std::string _why_switched_off() const override;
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

/// Where the PostgreSQL role's availability is read: the key of the product's
/// global data cache (GlobalCache::SERVER_CACHE), as it appears in the file.
inline constexpr std::string_view POSTGRES_CACHE_KEY = "data.has_postgres";

/// Nothing when PostgreSQL may be served, else why not. Only a readable cache
/// whose key says PostgreSQL is absent (by the cache's own truth rule: null,
/// false, 0, empty and "0") refuses it. A cache that is missing, unreadable
/// or malformed, or that lacks the key, tells nothing: PostgreSQL is allowed,
/// and one warning line names the file and the key. Unknown is not off: on a
/// server without the rest of the panel nothing writes the cache, and a
/// refusal would stop a running database.
std::optional<std::string> postgres_unavailable();

}  // namespace Halyard::Server::Type::Role
