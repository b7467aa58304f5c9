#pragma once
// Suspension files of the service monitor (chkservd).
//
// Before the tool stops a service it writes <service_suspend_dir>/<service>
// holding the end of the suspension (decimal seconds since the epoch, no
// newline), so that the monitor does not restart the service behind its back.
// An administrator may write one too, to keep the monitor away for longer:
// that end time stays.
// The format is shared with the monitor. Files are replaced by rename, so a
// reader sees the old or the new end time, never a partial number.

#include <sys/stat.h>

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Halyard::Chkservd::Tiny {

inline std::string service_suspend_dir = "/var/halyard/chkservd/suspend";
/// The monitor's configuration file (this tool does not read it).
inline std::string chkservd_conf = "/etc/halyard/chkservd.conf";

constexpr long DEFAULT_SUSPEND_DELAY = 70;
constexpr long MAX_SUSPEND_DELAY = 3600;

/// Service name -> file content (nullopt when the file could not be read).
using Suspensions = std::map<std::string, std::optional<std::string>>;

/// What suspend() found and did.
struct Suspension {
  bool suspended = false;        ///< the service is suspended until now + delay at least
  bool in_force_before = false;  ///< a suspension that had not ended was there already
  bool written = false;          ///< this call wrote the file, which is `dev`/`ino`, ending at `end`
  long long end = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  /// The content of a suspension in force that ended sooner and that this
  /// call replaced (empty when it replaced none): what puts it back.
  std::string previous;
  /// Without `suspended`: why the suspension could not be written.
  std::string problem;
};

/// Suspends monitoring of `service` until now + delay. A delay of 0 means 70
/// seconds, more than 3600 is capped; a `now` of 0 means the clock. A
/// suspension in force with a later end (an administrator's own, longer one)
/// is kept as it is: its end is never brought forward. One in force that ends
/// sooner is extended, and its content kept in `previous`. Throws for a name
/// containing '/'.
Suspension suspend(std::string_view service, long delay = 0, time_t now = 0);
/// suspend(...).suspended.
bool suspend_service(std::string_view service, long delay = 0, time_t now = 0);
/// Replaces the suspension file of `service` with one that ends at `end`;
/// the new file's identity in `written`. False, with a warning in the log,
/// when it could not be written; with `problem`, the warning goes to the
/// error log only and its text is left there for the caller to show.
bool write_end(std::string_view service, long long end, struct stat* written = nullptr,
               std::string* problem = nullptr);
/// The suspension file of `service`. Throws for a name containing '/'.
std::string suspension_file(std::string_view service);
/// Removes the suspension; the number of files removed (1 or 0).
int resume_service(std::string_view service);
/// True while `service` is suspended according to `suspensions` (or, when the
/// map has no non-zero entry for it, according to its file). An absent map
/// answers false.
bool is_service_suspended(const std::optional<Suspensions>& suspensions, std::string_view service);
/// Every suspension file not starting with '.', or nothing when there are none.
std::optional<Suspensions> load_service_suspensions();

namespace Suspended {
/// Whole-monitor marker: while it exists, the monitor is suspended.
inline std::string suspend_file = "/var/halyard/chkservd/suspended";
int is_suspended();
}  // namespace Suspended

}  // namespace Halyard::Chkservd::Tiny
