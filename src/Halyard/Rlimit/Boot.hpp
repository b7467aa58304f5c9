#pragma once
// The limits a daemon gets when the service manager starts it at boot, and
// raising this process's limits to them. A caller's low limits (`ulimit -n 9`
// or `ulimit -t 60` in the shell that runs the tool) must reach neither the
// tool, which would fail half-way for lack of descriptors, nor the daemons it
// starts, which inherit the tool's limits.
//
// Limits are only ever raised here, never lowered: what the caller or the
// main configuration set higher stays.

#include <sys/resource.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Halyard::Rlimit::Boot {

/// (soft, hard) per resource name as Halyard::Sys::Rlimit::RLIMITS has it.
using Limits = std::map<std::string, std::pair<rlim_t, rlim_t>>;

/// PID 1's limits. The service manager passes its own on unchanged where it
/// has no default of its own (the processes limit: the kernel's per-boot
/// value); only the kernel and root set them.
inline std::string INIT_LIMITS_FILE = "/proc/1/limits";

/// Where a resource's boot value comes from. The resources the main
/// configuration sets (resident set, address space, core) are not listed:
/// the configured value is what daemons get, and it is never raised past.
struct Source {
  std::string_view resource;
  bool from_init;  ///< PID 1's limit; else the fixed value
  rlim_t soft;     ///< the fixed value, or the fallback when PID 1's cannot be read
  rlim_t hard;
  std::string_view ulimit;  ///< the shell's option that sets it, for messages
};

inline constexpr std::array<Source, 11> SOURCES{{
    // The service manager's default for services: select() fails past 1024
    // descriptors, so the soft limit stays there and programs that need more
    // raise it to the hard one. The hard limit never exceeds the kernel's
    // per-process maximum (Halyard::Rlimit::NR_OPEN_FILE).
    {"NOFILE", false, 1024, 524288, "ulimit -n"},
    // Also the service manager's default (PID 1 raises its own): the
    // kernel's value at boot.
    {"MEMLOCK", false, 8388608, 8388608, "ulimit -l"},
    // The rest the service manager passes on from PID 1 unchanged; the
    // fallbacks are the kernel's values at boot (processes and pending
    // signals: on a machine of 4 GiB). A caller's CPU-time limit would end a
    // daemon with SIGXCPU, a file-size limit with SIGXFSZ once its log grows.
    {"NPROC", true, 16384, 16384, "ulimit -u"},
    {"CPU", true, RLIM_INFINITY, RLIM_INFINITY, "ulimit -t"},
    {"FSIZE", true, RLIM_INFINITY, RLIM_INFINITY, "ulimit -f"},
    {"DATA", true, RLIM_INFINITY, RLIM_INFINITY, "ulimit -d"},
    {"STACK", true, 8388608, RLIM_INFINITY, "ulimit -s"},
    {"LOCKS", true, RLIM_INFINITY, RLIM_INFINITY, "ulimit -x"},
    {"SIGPENDING", true, 16384, 16384, "ulimit -i"},
    {"MSGQUEUE", true, 819200, 819200, "ulimit -q"},
    {"RTTIME", true, RLIM_INFINITY, RLIM_INFINITY, "ulimit -R"},
}};

/// Open files the tool needs for itself (logs, locks, pipes to its helpers,
/// /proc): with fewer a run is refused before anything is done.
inline constexpr rlim_t OPEN_FILES_NEEDED = 64;

/// The limits in the text of a /proc/PID/limits file. A line that is not
/// understood is left out: an unknown label, fewer than two values, a value
/// that is neither decimal digits below RLIM_INFINITY nor "unlimited", a soft
/// limit above the hard one, or a resource listed twice.
Limits parse_proc_limits(std::string_view text);

/// The boot value of each resource of SOURCES.
Limits boot_limits();

/// Raises this process's soft and hard limit of each resource of SOURCES to
/// at least its boot value. A hard limit that cannot be raised (root without
/// CAP_SYS_RESOURCE) stays, and the soft one goes as high as it allows, as
/// the service manager does for its services. A soft limit left below its
/// boot value is written as one warning when `warn`. Never raises; 1 when
/// every soft limit reached its boot value, else 0.
int raise_to_boot_limits(bool warn);

/// The refusal when this process has fewer open files than
/// OPEN_FILES_NEEDED; nothing when it has enough. `raised`: the tool tried
/// raise_to_boot_limits (any caller but systemd running the tool as a unit's
/// process, whose limits are the unit's), which the message tells apart.
std::optional<std::string> too_few_open_files(bool raised);

/// The refusal of a run that would start a daemon with a soft limit of
/// SOURCES below the soft value a service started at boot gets (a caller's
/// `ulimit -u 5` the tool could not raise, lacking CAP_SYS_RESOURCE): the
/// daemon would inherit it and might fail to start once its working copy is
/// stopped. Names each such limit, its value and the boot value; nothing when
/// every soft limit reaches its boot value. A hard limit below the boot one
/// is no reason: every service gets that on such a machine.
std::optional<std::string> below_boot_limits();

}  // namespace Halyard::Rlimit::Boot
