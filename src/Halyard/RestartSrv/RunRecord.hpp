#pragma once
// The machine-readable record of one run (--json): what was asked, what came
// of it and what the tool saw on the way. The entry fills it in as the run
// goes and writes it, as the last line on standard output, once the outcome
// is known. schema/run-record.schema.json describes the written object.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Halyard {
class Exception;
namespace ServiceManager {
class Base;
}
}  // namespace Halyard

namespace Halyard::RestartSrv::RunRecord {

/// The adapter that drove (or would drive) the service.
struct Adapter {
  std::optional<std::string> kind;  ///< "systemd", "init-script", "binary"; nothing before a service object exists
  std::optional<std::string> unit;
  std::optional<std::string> fragment_path;
  std::optional<std::string> init_script;
  std::optional<std::string> binary;
};

struct Failure {
  std::string kind;               ///< the exception's full kind, or "refusal" / "error" (see the schema)
  std::string message;            ///< without the identifier
  std::optional<std::string> xid;  ///< the identifier shown to the user and written to the error log
};

struct Record {
  std::optional<std::string> service;
  std::optional<std::string> action;  ///< lower case: restart, start, stop, reload, check, status, or a custom word
  std::string result = "ok";
  int exit_status = 0;
  std::optional<Failure> failure;
  Adapter adapter;
  std::optional<pid_t> main_pid_before;
  std::optional<pid_t> main_pid_after;
  double seconds = 0;
  std::optional<std::string> startup_log;
  /// Warnings about what the run could not do beside its outcome (a monitor
  /// suspension it could not write), as written on standard error.
  std::vector<std::string> warnings;
};

nlohmann::json to_json(const Record& record);

/// The record as one line: every string's control characters escaped,
/// DEL and C1 included.
std::string render(const Record& record);

/// Result words the entry decides on itself.
inline constexpr const char* TERMINATED = "terminated";      ///< ended by TERM or INT (exit status 143 or 130)
inline constexpr const char* NOTHING_DONE = "nothing-done";  ///< succeeded without acting (a reload with nothing to reload)

/// The result word for a run that ended with `exit_status`, after
/// `exception` (if any) or a refusal of the invocation (`refused`).
std::string result_for(int exit_status, const Exception* exception, bool refused);

/// The failure as the record carries it.
Failure failure_of(const Exception& e);

/// Which adapter the service object uses and what it names. Never throws.
Adapter describe_adapter(ServiceManager::Base& svc) noexcept;

/// The service's main process as the init system or the status sees it now:
/// systemd's MainPID for a unit, else the first PID the status text names.
/// Nothing when it is down or cannot be told. Never throws.
std::optional<pid_t> main_pid(ServiceManager::Base& svc) noexcept;

/// The first "with PID N" of a status text, range-checked.
std::optional<pid_t> pid_in_status(const std::string& status);

/// Whether this process writes a record (--json was given), and the record
/// the entry fills in.
bool active();
Record& current();
/// Starts a record for this run (and its clock); the JSON lines of the
/// output object and the record go to descriptor `fd`.
void begin(int fd);
/// That descriptor (standard output when no record is made).
int output_fd();
/// Writes the record once, as one line, with `exit_status`, if the output
/// still takes it (see Sys::UserOutput); later calls do nothing. A run that ends early through the service object's exit (a
/// start blocked during a fresh installation) is written from there.
void finish(int exit_status);
/// Prepares the records a TERM and an INT write (exit status 143 or 130, the
/// fields known now; result TERMINATED unless a failure is already recorded,
/// with what an interrupted restart leaves behind in its message): call
/// whenever the record's known fields change.
void arm();
/// Writes the record prepared for `sig` (SIGTERM or SIGINT), if a record is
/// made and none is written yet. Async-signal-safe: for their handler.
void write_terminated(int sig) noexcept;
/// Forgets the record (tests).
void reset();

}  // namespace Halyard::RestartSrv::RunRecord
