#pragma once
// Whether a service is switched on: a few services follow their own
// daemon's configuration or the mail server's protocol list, one follows a
// main-configuration flag, software that is not installed is off, and every
// other service is switched off by disable marker files.
//
// Results of is_enabled: 1 enabled, 0 disabled, -1 not determinable (counts
// as enabled).

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Halyard/Config/LoadHyConf.hpp"

namespace Halyard::Services::Enabled {

/// Default marker pair of a service: DISABLE_DIR + name + each suffix. The
/// first is the one touch_disable_file creates, and the one the legacy
/// disabled test looks at. The explicit lists of a few services are formed
/// from the same directory and suffixes.
inline std::string DISABLE_DIR = "/etc/halyard/disabled/";
inline std::string DISABLE_SUFFIX_FIRST = ".manual";
inline std::string DISABLE_SUFFIX_SECOND = ".admin";

/// Protocols the mail server serves when its configuration names none.
inline std::string DEFAULT_PROTOCOLS = "imap pop3";

/// Where the answers of other modules come from. They are settings so that
/// tests can answer for them; each must stay callable.
/// installed_check: whether the software behind a service is present.
extern std::function<bool(std::string_view)> installed_check;
/// dnsonly_check: whether this is a DNS-only server.
extern std::function<bool()> dnsonly_check;
/// load_config: the main configuration.
extern std::function<std::shared_ptr<const Config::LoadHyConf::ConfigMap>()> load_config;

/// not_installed_reason: what a service that installed_check found missing
/// lacks, as a clause ("the program /usr/sbin/clamd is not executable").
extern std::function<std::string(std::string_view)> not_installed_reason;

/// What decided whether a service is enabled.
struct Verdict {
  int state = -1;  ///< as is_enabled: 1, 0 or -1
  /// With state 0: the service is off only because its software is not
  /// installed (no switch of the administrator's says so).
  bool not_installed = false;
  /// With state 0: what decided, as a clause ("the disable marker
  /// /etc/halyard/disabled/mysql.manual exists"); with not_installed, what
  /// is missing ("the program /usr/sbin/clamd is not executable").
  std::string reason;
};

/// The verdict for `service`, with `installed` deciding whether the software
/// of a service (the service itself, or one whose state it follows) is
/// present.
Verdict decide(std::string_view service, const std::function<bool(std::string_view)>& installed);
/// decide with installed_check.
Verdict decide(std::string_view service);

int is_enabled(std::string_view service);
/// As is_enabled, with `installed` in place of installed_check.
int is_enabled(std::string_view service, const std::function<bool(std::string_view)>& installed);
/// As is_enabled, except that a disabled mysql* service served by a remote
/// database server counts as provided (1).
int is_provided(std::string_view service);
/// is_enabled / is_provided over several services: `selection` is a name, an
/// array of names, or an object whose "services" (name or array) are matched
/// by its "match" ("all", the default, or "any"). A true answer (1 or -1)
/// passes.
bool are_enabled(const nlohmann::json& selection);
bool are_provided(const nlohmann::json& selection);

/// Whether the service is switched through marker files at all.
bool service_has_files(std::string_view service);
/// Ordered marker paths of the service, or nothing. A renamed word
/// ("mysqld") has its new name's list; an alias ("exim4") its word's list
/// followed by its own default pair. These are exactly the markers that
/// switch the service off.
std::optional<std::vector<std::string>> get_files_for_service(std::string_view service);
/// The first default marker, whatever the service's own list is.
std::string first_default_marker(std::string_view service);
/// Switches the service off: creates its first marker file, and the marker
/// directory (0755) when it is missing (greylisting is switched off through
/// its own configuration). True on success, when it is
/// already off, or when it has no markers.
bool touch_disable_file(std::string_view service);
/// Deletes every marker file that is a regular file (links, directories and
/// missing paths are left alone); false when a deletion failed.
bool remove_disable_files(std::string_view service);
/// The protocols the mail server has switched on (from its protocol list
/// file, else its configuration's "protocols:" line, else DEFAULT_PROTOCOLS).
std::set<std::string> get_dovecot_enabled_protocols();

}  // namespace Halyard::Services::Enabled
