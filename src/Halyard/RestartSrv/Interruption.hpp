#pragma once
// A restart stops the service before it starts it again. A run ended by TERM
// or INT (Ctrl-C) in between still ends (143 / 130), and the service stays
// down: nobody is there any more to start it. What the run leaves behind is
// made clear instead. The monitor suspension written for the restart is
// lifted, so that the service monitor brings the service back rather than
// staying away for the suspension's length (one that was in force before
// the restart, an administrator's own, is left or put back as it was), and the error log and the run
// record say in words that the service was left stopped, or may have been
// where the tool had not seen it down.
//
// The signal handler may make async-signal-safe calls only: what it writes is
// prepared here while the restart goes on (the log line's pieces, the log
// file opened), and the handler only unlinks the suspension file and writes
// one line.

#include <sys/types.h>

#include <optional>
#include <string>

#include "Halyard/Chkservd/Tiny.hpp"

namespace Halyard::RestartSrv::Interruption {

/// Where a restart stands. Outside a window an interruption leaves the
/// service as the run found it (or as an ended action left it).
enum class Phase : int {
  None = 0,
  Restarting,  ///< its own restart command runs (an init script's "restart")
  Stopping,    ///< the stop has begun
  Stopped,     ///< stopped; the start has not begun
  StopUnconfirmed,  ///< the stop ended without proof that the service is down; the start has not begun
  Starting,    ///< the start after the stop runs
};

/// While it exists, a restart of `service` is under way: an interruption in
/// one of its phases leaves the service down. One at a time.
class Window {
 public:
  explicit Window(const std::string& service);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
};

/// Moves the open window to `phase` (nothing without one), and prepares the
/// record an interruption now writes.
void set_phase(Phase phase);
Phase phase();

/// What the restart's stop did to the monitor suspension file at `path`.
/// A file it wrote, an interruption in the window undoes while it is still
/// that file as written (device, inode, content): lifted where none was in
/// force before, else put back as the suspension in force before (an
/// administrator's, or an earlier run's), which ended sooner. A suspension in
/// force that ends later was not touched, and is left. Ignored outside a
/// window.
void suspension(const std::string& path, const Chkservd::Tiny::Suspension& what);

/// The run record's failure message for an end by `sig` (SIGTERM or SIGINT)
/// now; nothing outside the window's phases.
std::optional<std::string> record_message(int sig);

/// For the handler of TERM and INT, async-signal-safe: in a phase of the
/// window, lifts the suspension written for the restart and appends the
/// line that says so to the error log. Does nothing outside.
void interrupted(int sig) noexcept;

}  // namespace Halyard::RestartSrv::Interruption
