#pragma once
// Everything the tool asks systemd, through systemctl. Failures are answers
// (an empty map, no PID), never exceptions, except one: a systemctl that does
// not answer within QUERY_TIMEOUT ends the run's question with an exception,
// since any answer made up for it ("no unit", "down") could stop a service.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace Halyard::RestartSrv::Systemd {

using UnitProperties = std::map<std::string, std::string>;

/// Absolute path of systemctl.
inline std::string SYSTEMCTL = "/usr/bin/systemctl";
/// Unit-file directories whose units the tool drives through systemd (and the
/// null device, the fragment of a masked unit): the administrator's, the
/// locally installed, the runtime and the packages' directories. Units that
/// generators write (those made from init scripts among them) are not driven
/// through systemd: their script is.
inline std::vector<std::string> UNIT_PREFIXES = {"/etc/systemd/system/", "/run/systemd/system/",
                                                 "/usr/local/lib/systemd/system/", "/usr/lib/systemd/system/",
                                                 "/lib/systemd/system/", "/dev/null"};

/// Limit, in seconds on the monotonic clock, of one systemctl query (show,
/// status, is-active): a systemd that does not answer must not hold the tool
/// for ever. Above sd-bus's own 25-second call limit, so that systemctl can
/// say why first. A query that runs out is a failure of the run
/// (ProcessFailed::Timeout), never a unit that is missing or down.
/// Assignable by tests.
inline double QUERY_TIMEOUT = 30;

/// Wall-clock limit, in seconds, of one systemctl action (start, restart,
/// stop, reload): systemctl waits for its job, and a unit that never stops
/// (TimeoutStopSec=infinity, a daemon that ignores TERM) would hold the tool
/// for ever. Assignable by tests.
inline double ACTION_TIMEOUT = 300;

/// "name.service" unless the name already ends in ".service".
std::string unit_name(const std::string& service);

UnitProperties get_service_info_via_systemd(const std::string& service);
/// Fresh values of the named properties (whole values, empty ones left out);
/// an empty map when systemctl cannot answer.
UnitProperties get_unit_properties(const std::string& service, const std::vector<std::string>& names);
/// The property map when systemd has a usable unit for the service.
std::optional<UnitProperties> has_service_via_systemd(const std::string& service);
/// Whether a unit's FragmentPath lies where the tool drives units from
/// (UNIT_PREFIXES).
bool accepted_fragment(const std::string& fragment);
/// The standard output of `systemctl ARGS` (empty when it cannot be run), its
/// wait status in Halyard::Global::last_child_status(). Throws
/// ProcessFailed::Timeout when it does not finish within QUERY_TIMEOUT.
std::string query(const std::vector<std::string>& args);
std::optional<std::string> get_status_via_systemd(const std::string& service);
std::optional<pid_t> get_pid_via_systemd(const std::string& service, const UnitProperties* props = nullptr);
std::vector<pid_t> get_pids_via_systemd(const std::string& service);
/// The main process systemd itself holds for the service's unit (MainPID),
/// and nothing else: never a number read from the unit's PID file.
std::optional<pid_t> main_pid_of_unit(const std::string& service);
/// (active state, exit code word, exit signal name) from the status report.
using CodeAndSignal = std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>;
CodeAndSignal get_code_and_signal_via_systemd(const std::string& service);

// Readers of systemctl's answers, apart from running it.

/// `text` split at newlines (a final newline ends the last line).
std::vector<std::string> split_lines(std::string_view text);
/// `systemctl show` output as a property map. Keys that are not property
/// names and empty values are dropped; with cut_at_second_equals a value ends
/// at its first '=' (the summary fields of the service query are single words).
UnitProperties parse_show(std::string_view out, bool cut_at_second_equals);
/// The PID of a `systemctl show -p MainPID` answer that is that one line.
std::optional<pid_t> parse_main_pid(const std::string& out);
/// The PIDs listed under "CGroup:" in a status report (up to its first blank
/// line); none when the report says the unit is not loaded or not active.
std::vector<pid_t> parse_status_pids(const std::vector<std::string>& report);
/// (active state, exit code word, exit signal name) of a status report.
CodeAndSignal parse_code_and_signal(const std::vector<std::string>& report);
/// Runs systemctl with the terminal inherited; the raw wait status.
int _run_systemctl(const std::vector<std::string>& args);
std::optional<std::string> stop_via_systemd(const std::string& service);
/// `systemctl stop` of the unit, its output captured, within ACTION_TIMEOUT;
/// true when it succeeded.
bool stop_unit_quietly(const std::string& service);
std::pair<std::optional<std::string>, std::optional<std::string>> restart_via_systemd(const std::string& service);

}  // namespace Halyard::RestartSrv::Systemd
