#pragma once
// Temporary signal dispositions, restored when the guard ends.

#include <signal.h>

namespace Halyard::Sys {

/// Sets `sig` to `handler` (SIG_DFL, SIG_IGN) for the guard's lifetime.
/// The runner uses it so that SIGCHLD is not ignored while it waits for its
/// child (an ignored SIGCHLD makes the kernel reap children itself, and
/// waitpid then has no status to give), and so that SIGPIPE cannot end the
/// tool while a child's input is fed.
class ScopedSignal {
 public:
  ScopedSignal(int sig, sighandler_t handler);
  ~ScopedSignal();
  ScopedSignal(const ScopedSignal&) = delete;
  ScopedSignal& operator=(const ScopedSignal&) = delete;

 private:
  int sig_;
  struct sigaction saved_ {};
  bool active_ = false;
};

}  // namespace Halyard::Sys
