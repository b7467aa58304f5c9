#pragma once
// Ending one child process of ours and collecting its status.

#include <sys/types.h>

namespace Halyard::Kill::Single {

/// Sends TERM to `pid` (a child of this process), waits up to `grace`
/// seconds for it to end, sends KILL if it has not, and reaps it. Answers its
/// wait status, or -1 when it could not be reaped (not our child, or already
/// reaped elsewhere). Returns only once the child is gone.
int kill_and_reap(pid_t pid, double grace);

}  // namespace Halyard::Kill::Single
