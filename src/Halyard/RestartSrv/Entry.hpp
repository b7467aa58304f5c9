#pragma once
// The command entry: invoked name -> service word and action, argument
// repairs, the service object, dispatch, and the outcome as lines and an
// exit status (0 success, 143 terminated, 255 failure).

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace Halyard::ServiceManager {
class Base;
}

namespace Halyard::RestartSrv::Entry {

/// Appended one line per invocation (not for checks, not under PID 1).
inline std::string TRACE_LOG = "/usr/local/halyard/logs/restartsrv_trace.log";

/// The whole run for an invocation named `program` with `args`; answers the
/// exit status. Failures that end the run are reported on standard error.
/// TERM and INT (Ctrl-C) end it (TERMINATED_STATUS, INTERRUPTED_STATUS; an
/// INT the caller ignores stays ignored).
int run(const std::string& program, std::vector<std::string> args);

/// Called first thing: a hang-up (SIGHUP) or a closed output (SIGPIPE) never
/// ends a run, which would leave a service stopped halfway through a
/// restart. Writes to an output that is gone fail quietly; a hang-up is
/// noted, and the error log then gets the run's outcome. Helpers the run
/// waits for get the hang-up ignored; daemons start with every signal at its
/// default.
void outlive_the_caller();

/// The one line another user than root gets on standard error.
inline const char* const NOT_ROOT_MESSAGE = "restartsrv must be run as root";

/// Decides the run of a user whose effective UID `euid` is not 0, before the
/// trace or anything else is read or written: such a user cannot read the
/// daemons' /proc entries, PID files or locks, so every answer would be wrong
/// ("down" for a running service). The usage text is still shown for --help
/// or -h (it needs nothing of the system); anything else gets
/// NOT_ROOT_MESSAGE and FAILURE_STATUS. Answers the exit status, or nothing
/// for root (the run goes on).
std::optional<int> run_unprivileged(uid_t euid, const std::string& program, const std::vector<std::string>& args);

/// Writes the invocation trace record (silently does nothing on failure).
void write_invocation_trace(const std::string& program, const std::vector<std::string>& args);

/// The most of a parent's command line that a trace record shows.
inline constexpr size_t TRACE_PARENT_MAX = 64 * 1024;

/// The trace record's parent field for a command line as /proc shows it
/// (arguments ended by NULs): the whole of it, each run of NUL separators a
/// single blank, control characters shown ("^J" for a newline), the field
/// separator '|' replaced by '/', blanks at either end dropped.
std::string trace_parent_field(std::string_view cmdline);

ServiceManager::Base* get_current_service();
/// Drops the current service object (releasing its run lock).
void clear_current_service();
bool _parent_is_systemd();

/// Status of a run that ended by TERM, and by INT (Ctrl-C).
constexpr int TERMINATED_STATUS = 143;
constexpr int INTERRUPTED_STATUS = 130;
constexpr int FAILURE_STATUS = 255;

}  // namespace Halyard::RestartSrv::Entry
