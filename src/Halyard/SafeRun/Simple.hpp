#pragma once
// Running a program and returning what it printed: no shell, no time limit,
// no input (the child reads the caller's own standard input). The child's
// wait status is left in Halyard::Global::last_child_status() (-1 when
// nothing could be started); read it right after the call.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Halyard::SafeRun::Simple {

enum Mode {
  KEEP_STDERR = 0,   ///< capture stdout; stderr stays the caller's
  MERGE_STDERR = 1,  ///< capture stdout and stderr through one pipe
  NULL_STDERR = 2,   ///< capture stdout; stderr to /dev/null
  NULL_STDOUT = 3,   ///< capture stderr; stdout to /dev/null
};

/// Variables removed from the child's environment because they change how
/// shells and path look-ups behave.
inline std::vector<std::string> SHELL_VARIABLES = {"ENV", "BASH_ENV", "CDPATH", "IFS"};

/// The common engine: `command` is the program then its arguments. Throws
/// RunRefused while privileges are reduced, or for a one-element command
/// line that needs a shell; throws IO::ForkError (with the errno) when no
/// process could be made (EAGAIN, ENOMEM); answers nothing (status -1) when
/// the program is an absolute path that is not executable or could not be
/// executed.
std::optional<std::string> run(Mode mode, const std::vector<std::string>& command);

inline std::optional<std::string> saferun(const std::vector<std::string>& c) { return run(KEEP_STDERR, c); }
inline std::optional<std::string> saferunallerrors(const std::vector<std::string>& c) { return run(MERGE_STDERR, c); }
inline std::optional<std::string> saferunnoerror(const std::vector<std::string>& c) { return run(NULL_STDERR, c); }
inline std::optional<std::string> saferunonlyerrors(const std::vector<std::string>& c) { return run(NULL_STDOUT, c); }
/// As saferun; the text by pointer (null when nothing ran).
std::unique_ptr<std::string> saferun_r(const std::vector<std::string>& command);

}  // namespace Halyard::SafeRun::Simple
