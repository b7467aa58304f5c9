#pragma once
// Detaching into a new session by forking twice.

#include <sys/types.h>


namespace Halyard::Sys::Setsid {

struct Options {
  /// The caller stays and waits: the call returns there after the detached
  /// process has finished, with its exit code in the last child status.
  bool keep_parent = false;
};

/// Forks; the child starts a new session and forks again; the grandchild
/// (no controlling terminal, parent gone) answers 0 and carries on.
/// In the caller: without keep_parent the process exits at once with status
/// 0; with it, the call answers the intermediate child's process id after
/// the grandchild has ended. The intermediate process exits with the
/// grandchild's exit code (128 + signal number when a signal ended it).
/// With keep_parent the detached process ends with the caller: when the
/// caller dies first (TERM, KILL), or TERM reaches the intermediate process,
/// the new session's process group gets TERM.
/// Fork and setsid failures throw in the process where they happen.
pid_t full_daemonize(const Options& options = {});

}  // namespace Halyard::Sys::Setsid
