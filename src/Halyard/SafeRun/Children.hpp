#pragma once
// The tool's own helper children: the programs it runs for an answer
// (queries, captured commands). They are listed while they exist, so that a
// TERM to the tool can end them before the tool goes: a helper left behind
// would carry on without anyone reading its result. A daemon started by the
// start-up runner is never listed; it must outlive the tool.
//
// Reaping and forgetting happen with TERM and INT blocked, so the handler never
// signals a PID that has already been reaped (and may have been reused).

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>

#include "Halyard/Sys/Signals.hpp"

namespace Halyard::SafeRun::Children {

using Deadline = std::chrono::steady_clock::time_point;

/// Longest limit in seconds that becomes a deadline as given (about 31
/// years); longer ones, infinity included, are cut to it instead of
/// overflowing the clock's count. `seconds` must not be negative or NaN.
constexpr double MAX_LIMIT = 1e9;
Deadline deadline_in(double seconds);

/// Lists a helper child. At most MAX_LISTED at a time; more are not listed
/// (the tool runs one helper at a time). A child that leads a process group
/// of its own (`group`) is ended with its whole group: what it started in
/// the background goes with it.
void add(pid_t pid, bool group = false) noexcept;
constexpr int MAX_LISTED = 32;

/// Whether `pid` is listed (for tests).
bool listed(pid_t pid) noexcept;

/// Waits until the child ends, reaps it and forgets it; answers its wait
/// status (-1 when it could not be waited for).
int reap(pid_t pid);

/// As reap(), but gives up at `deadline`: then the child is still running,
/// neither reaped nor forgotten, and the answer is nothing.
std::optional<int> reap_until(pid_t pid, Deadline deadline);

/// Whether the child ends by `deadline`; it is neither reaped nor forgotten
/// (its number stays ours). Also true when it cannot be waited for.
bool ended_by(pid_t pid, Deadline deadline);

/// For a listed child that leads a process group of its own: TERM to the
/// group, up to `grace` seconds for the leader and the rest of the group to
/// end, KILL to what is left; the leader reaped and forgotten. Answers the
/// leader's wait status (-1 when it could not be waited for), which is what
/// it ended with by itself when it had ended before. Runs with TERM blocked,
/// so the handler never finds the group half ended.
int end_group(pid_t leader, double grace);

/// Runs `end` (which reaps `pid` itself, e.g. a killer) with TERM blocked,
/// then forgets `pid`; answers what `end` answered.
template <typename F>
int reaped_by(pid_t pid, F&& end);

/// For the TERM handler, async-signal-safe: TERM to every listed child (to
/// the whole group of a group leader), up to `grace` seconds for them to
/// end, KILL to the rest; all reaped and forgotten.
void end_all(double grace) noexcept;

/// Holds TERM (and INT, which ends a run the same way) back while it exists:
/// around starting and listing a child, so that the handler cannot miss it,
/// and around reaping and forgetting.
struct TermBlocked {
  TermBlocked() noexcept;
  ~TermBlocked();
  TermBlocked(const TermBlocked&) = delete;
  TermBlocked& operator=(const TermBlocked&) = delete;

 private:
  sigset_t saved_;
};

/// Around starting and listing a helper. TERM waits until the child is
/// listed: its handler must not miss it. And the helper starts with the
/// hang-up ignored: a hang-up goes to the caller's whole job, and a
/// `systemctl stop` the run waits for must not die of it, any more than the
/// run itself does.
struct Starting {
  TermBlocked term;
  Sys::IgnoredForChildren hangup{SIGHUP};
};

/// Takes `pid` off the list (call with TERM blocked, after reaping it).
void forget(pid_t pid) noexcept;

template <typename F>
int reaped_by(pid_t pid, F&& end) {
  TermBlocked blocked;
  const int status = end();
  forget(pid);
  return status;
}

}  // namespace Halyard::SafeRun::Children
