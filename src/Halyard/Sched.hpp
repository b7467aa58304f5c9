#pragma once
// The CPU scheduling policy and CPU affinity of the tool's own process, which
// the daemons it starts inherit. A caller's `chrt -b`, `chrt -i` or
// `taskset -c 0` must not follow a daemon for the rest of its life: a service
// started at boot runs under the normal policy on every CPU it may use.

#include <string>

namespace Halyard::Sched {

/// Puts this process back under SCHED_OTHER (priority 0, not reset on fork)
/// and allows it every CPU (the kernel keeps it to those its cpuset allows).
/// Never raises: each failure is one line of the answer, which is empty when
/// both were set.
std::string reset();

}  // namespace Halyard::Sched
