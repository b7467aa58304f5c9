#pragma once
// Resource-limit policy of the tool's own process, which the daemons it
// starts inherit: the memory limits from the main configuration, the
// core-dump limit, minimums, and saving and restoring limits.
//
// No operation raises: every failure is collected, and each call writes its
// failures as one warning and answers 0 (1 when everything was set). Limits
// that could be set stay set.

#include <sys/resource.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Halyard/Config/LoadHyConf.hpp"
#include "Halyard/Sys/Rlimit.hpp"

namespace Halyard::Rlimit {

/// Bytes per MiB: the main configuration gives memory limits in MiB.
inline constexpr rlim_t MIB = 1048576;

/// The kernel's per-process maximum of open files.
inline std::string NR_OPEN_FILE = "/proc/sys/fs/nr_open";
/// Used when NR_OPEN_FILE cannot be read.
inline constexpr rlim_t NR_OPEN_FALLBACK = 1048576;

/// Resource name -> limits; an entry restores when it holds (soft, hard).
using Limits = std::map<std::string, std::vector<rlim_t>>;

// Seams: where the settings come from, the raw limit calls, and where the
// collected warning goes (empty: the shared logger's warn).
inline std::function<std::shared_ptr<const Config::LoadHyConf::ConfigMap>()> load_config =
    Config::LoadHyConf::loadhyconf_not_copy;
inline std::function<std::pair<rlim_t, rlim_t>(std::string_view)> sys_getrlimit = Sys::Rlimit::getrlimit;
inline std::function<bool(std::string_view, rlim_t, rlim_t)> sys_setrlimit = Sys::Rlimit::setrlimit;
inline std::function<void(const std::string&)> report_warning;

struct ServerSetting {
  rlim_t limit = RLIM_INFINITY;  ///< bytes; RLIM_INFINITY for unlimited
  bool coredump = false;         ///< cores may be written
};

/// The `coredump` setting read as a flag. Core dumps are as large as the
/// daemon's memory and may hold its secrets, so only a value known to mean
/// "on" turns them on. Blanks around the value do not count; case does not
/// matter. True: "yes", "true", "on" and whole numbers other than zero ("1").
/// False: empty, zero in any number of digits, "no", "false", "off".
/// Anything else ("0.0", "-0", "\"0\"", "none") is unknown: nullopt.
std::optional<bool> coredump_setting(std::string_view value);
/// coredump_setting, an unknown value counting as off.
bool coredump_allowed(std::string_view value);

/// The memory limit of the main configuration: `maxmem` in MiB (absent: the
/// default of Halyard::Maxmem; 0, empty or not a decimal number: unlimited;
/// below the default: the default; too large to hold in bytes: unlimited,
/// with a warning) and the `coredump` flag. Never raises.
ServerSetting get_server_setting_or_default();

/// Sets soft and hard of each named resource (default RSS and AS) to `limit`
/// (absent or 0: the configured memory limit), then CORE to the memory limit
/// when core dumps are on, else to 0. The memory limit for CORE is `limit`
/// when only memory resources (RSS, AS) are named, else the configured one.
int set_rlimit(std::optional<rlim_t> limit = std::nullopt,
               std::optional<std::vector<std::string>> names = std::nullopt);
/// set_rlimit with RLIM_INFINITY.
int set_rlimit_to_infinity();
/// For RSS and AS: a soft limit below `minimum` is raised to it, and the
/// hard limit to at least it (an unlimited hard limit stays unlimited).
int set_min_rlimit(rlim_t minimum);
/// RSS, AS and CORE -> {soft, hard}.
Limits get_current_rlimits();
/// Sets each listed resource to its pair; an entry that is not a pair is a
/// failure naming the resource, and the others are still restored.
int restore_rlimits(const Limits& limits);
/// The kernel's per-process maximum of open files (NR_OPEN_FILE), or
/// NR_OPEN_FALLBACK when it cannot be read.
rlim_t open_files_maximum();
/// set_rlimit for NOFILE with open_files_maximum().
int set_open_files_to_maximum();

/// Writes a collected warning (a single trailing newline removed) through
/// report_warning or the shared logger; never raises.
void write_warning(std::string text);

}  // namespace Halyard::Rlimit
