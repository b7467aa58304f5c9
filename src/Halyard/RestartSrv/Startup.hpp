#pragma once
// Launching a service's start, stop or reload command outside systemd so
// that everything it prints lands in the service's start-up log
// (Halyard::Services::Log), which the tool shows the user afterwards.
//
// Every child starts from an argument vector (never a shell), with standard
// input on /dev/null and no descriptor of the tool but 0 to 2.

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Halyard/Sys/Fd.hpp"

namespace Halyard::RestartSrv {

/// How the runner asks whether systemd has a unit for a service: by default
/// Halyard::RestartSrv::Systemd::has_service_via_systemd. Tests replace it.
extern std::function<std::optional<std::map<std::string, std::string>>(const std::string&)> STARTUP_SYSTEMD_CHECK;

/// Search path for programs named without a slash when PATH is unset.
inline std::string DEFAULT_EXEC_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct LoggedStartupOptions {
  /// Run the command in its own session and wait for it (its exit status is
  /// then the last child status); otherwise start it as a daemon.
  bool wait = false;
};

enum class StartupLogMode { TRUNCATE, APPEND };

/// Runs `command` (program, then its arguments) for `service` with its output
/// in the service's start-up log, truncated first when `wipe`. Creates the log
/// directory when missing. When the tool's parent is PID 1 and systemd has a
/// unit for the service, the tool's own process becomes the command instead
/// (the program looked up in PATH when it has no slash); that never returns
/// and throws IO::ExecError if the exec fails. A log that cannot be opened is
/// logged as a warning and the output goes to /dev/null. Answers the PID of
/// the daemon, or with `wait` the PID of the finished session leader, or
/// nothing when the program is not an executable regular file (status 512).
/// errno is left as it was. Throws MissingParameter for an empty command,
/// IO::ExecError when a daemon cannot be executed.
std::optional<pid_t> logged_startup(const std::string& service, bool wipe, const std::vector<std::string>& command,
                                    const LoggedStartupOptions& options = {});

/// The service's start-up log text, or nothing when there is none. Throws
/// Validation for a name that cannot be a file name.
std::optional<std::string> fetch_startup_log(const std::string& service);

/// Appends `message` to the service's start-up log exactly as given (no line
/// end added); an empty message leaves the log untouched, not even created.
/// Answers 1. Throws Validation, IO::FileOpenError or IO::WriteError.
int append_to_startup_log(const std::string& service, std::string_view message);

/// Runs a command with no input and all its output thrown away, in its own
/// session, and waits for it. Trailing empty words are dropped and each word
/// is split at every single blank (empty pieces at the end of a word are
/// dropped, others kept). The program is looked up in PATH. Answers the PID
/// of the session leader after the command finished; the command's exit code
/// is the last child status (1 when nothing could be run).
pid_t nooutputsystem(const std::vector<std::string>& words);

/// Starts `path` (argument zero `path`, then `args`; no PATH look-up) as a
/// daemon in its own session with standard output and error on `log_fd`, in a
/// helper process that then exits, so that the daemon is not a child of the
/// tool. Answers the daemon's PID once the exec has succeeded; throws
/// IO::ExecError naming the path and the system error when it failed.
pid_t _start_as_daemon(const std::string& path, int log_fd, const std::vector<std::string>& args);

/// Runs `path` (as _start_as_daemon) detached in its own session with its
/// output on `log_fd` and waits for it: answers the session leader's PID with
/// the command's exit code in the last child status. A failed exec writes a
/// message naming the path into the log and exits with the error number.
/// Answers nothing, with status 512 (exit code 2), when `path` is not an
/// executable regular file.
std::optional<pid_t> _start_capture_and_wait(const std::string& path, int log_fd,
                                             const std::vector<std::string>& args);

/// Opens the service's start-up log for writing (always appending; truncated
/// first in TRUNCATE mode), mode 0600, without following a link, refusing
/// anything but a regular file. Throws Validation for a bad name and
/// IO::FileOpenError (path, mode, error) for every other failure.
Sys::UniqueFd _open_startup_log(const std::string& service, StartupLogMode mode);

/// Creates `dir` with mode 0700 unless it is a directory already; a failure
/// is logged as a warning naming the directory and the system error. Never
/// throws.
void _mkdir_or_log_failure(const std::string& dir);

}  // namespace Halyard::RestartSrv
