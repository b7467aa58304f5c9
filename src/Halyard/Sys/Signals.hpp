#pragma once
// Temporary signal dispositions, restored when the guard ends.

#include <signal.h>

namespace Halyard::Sys {

/// Adds the signals that end a run before its end to `set`: TERM, and INT
/// (Ctrl-C). Held back together wherever their handler must not cut in.
void add_ending_signals(sigset_t& set) noexcept;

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

/// While it exists, `sig` is ignored and held back: a child started meanwhile
/// inherits the ignored signal through its exec (a handler would not survive
/// it), and an instance meant for this process waits and reaches its own
/// handler once the guard ends (a blocked signal is kept pending even while
/// ignored).
class IgnoredForChildren {
 public:
  explicit IgnoredForChildren(int sig) noexcept;
  ~IgnoredForChildren();
  IgnoredForChildren(const IgnoredForChildren&) = delete;
  IgnoredForChildren& operator=(const IgnoredForChildren&) = delete;

 private:
  int sig_;
  sigset_t saved_mask_ {};
  struct sigaction saved_ {};
  bool active_ = false;
};

}  // namespace Halyard::Sys
