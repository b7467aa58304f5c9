#pragma once
// Running a piece of the tool's own code in a child process that always ends
// with a meaningful exit code and never returns into the caller's code.

#include <sys/types.h>

#include <functional>

namespace Halyard::ForkAsync {

/// Do not report a callback failure at all.
inline bool quiet = false;
/// Report a failure on standard error only, not also through the logger.
inline bool no_warn = false;
/// Exit code of a failed callback that left no OS error.
inline constexpr int DEFAULT_ERROR_CODE = 127;

/// Forks; the child runs `callback` and exits 0 when it returns. When it
/// throws, the child reports the failure (see quiet/no_warn) and exits with
/// the OS error number of the failure (an integer "errno" or "error"
/// parameter of a Halyard::Exception, else errno as it was when the failure
/// was caught),
/// or DEFAULT_ERROR_CODE when there is none. The parent gets the child's
/// process id; its errno and last child status are left as they were.
/// A failed fork throws IO::ForkError.
pid_t do_in_child(const std::function<void()>& callback);
/// The same, with `quiet` set for this call.
pid_t do_in_child_quiet(const std::function<void()>& callback);

}  // namespace Halyard::ForkAsync
