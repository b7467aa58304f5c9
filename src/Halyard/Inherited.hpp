#pragma once
// Traits of the caller's process that a daemon the tool starts itself (an
// init script, a program run directly) would inherit through fork and exec,
// beyond the limits, scheduling and environment handled elsewhere.
//
// Two the tool undoes in the child, just before the exec: the OOM score
// adjustment (`choom -n 900` would make the daemon the kernel's first
// victim; a service started at boot gets 0) and the execution domain's
// flags (`setarch -R` would turn address-space randomisation off for the
// daemon's whole life).
//
// Two it cannot undo, since only a process that still has them can regain
// them: capabilities missing from the bounding set (`setpriv
// --bounding-set -net_bind_service`, a unit's CapabilityBoundingSet=) and
// the no-new-privileges flag. A daemon started with them may fail where the
// working one ran (a web server that cannot bind port 80), so a restart is
// refused before the stop.
//
// The caller's control group is left as it is: moving the daemon elsewhere
// would be a choice the tool cannot make for the administrator.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Halyard::Inherited {

/// Where the child sets its OOM score adjustment.
inline std::string OOM_SCORE_ADJ_FILE = "/proc/self/oom_score_adj";
/// The tool's own status, and PID 1's: the bounding set and flag a service
/// started at boot gets (in a container, the container's, not the host's).
inline std::string OWN_STATUS_FILE = "/proc/self/status";
inline std::string INIT_STATUS_FILE = "/proc/1/status";
/// The highest capability number the kernel knows, for when PID 1's status
/// cannot be read.
inline std::string CAP_LAST_CAP_FILE = "/proc/sys/kernel/cap_last_cap";

/// Puts the OOM score adjustment back to 0 and the execution domain to
/// plain Linux without flags. For a child of the tool about to exec a
/// daemon: each failure is one line written to `report_fd` (the start-up
/// log). Answers 0 when both were set, else the errno of the last failure.
int reset_in_child(int report_fd);

/// What a /proc/PID/status text says about the traits that cannot be
/// undone; a field that is missing or not understood stays unknown.
struct Status {
  std::optional<uint64_t> cap_bounding;  ///< CapBnd: bit N is capability N
  std::optional<bool> no_new_privs;      ///< NoNewPrivs
};
Status parse_status(std::string_view text);

/// The capability's name as the kernel's headers spell it
/// ("cap_net_bind_service"); "capability N" past the names known here.
std::string capability_name(unsigned number);

/// The refusal of a run whose daemon would start with fewer capabilities in
/// its bounding set than `boot` has, or with no-new-privileges when `boot`
/// has not: names what is missing and how to run the tool instead. Nothing
/// when neither holds, or `own` is unknown.
std::optional<std::string> refusal(const Status& own, const Status& boot);

/// refusal() for this process against PID 1 (when PID 1's status cannot be
/// read: every capability up to cap_last_cap, no flag).
std::optional<std::string> cannot_undo();

}  // namespace Halyard::Inherited
