#pragma once
// Everything the tool asks systemd, through systemctl. Failures are answers
// (an empty map, no PID), never exceptions.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace Halyard::RestartSrv::Systemd {

using UnitProperties = std::map<std::string, std::string>;

/// Absolute path of systemctl.
inline std::string SYSTEMCTL = "/usr/bin/systemctl";
/// Unit-file directories whose units the tool drives through systemd (and the
/// null device, the fragment of a masked unit).
inline std::vector<std::string> UNIT_PREFIXES = {"/etc/systemd/system/", "/usr/lib/systemd/system/",
                                                 "/lib/systemd/system/", "/dev/null"};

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
std::optional<std::string> get_status_via_systemd(const std::string& service);
std::optional<pid_t> get_pid_via_systemd(const std::string& service, const UnitProperties* props = nullptr);
std::vector<pid_t> get_pids_via_systemd(const std::string& service);
/// (active state, exit code word, exit signal name) from the status report.
std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>
get_code_and_signal_via_systemd(const std::string& service);
/// Runs systemctl with the terminal inherited; the raw wait status.
int _run_systemctl(const std::vector<std::string>& args);
std::optional<std::string> stop_via_systemd(const std::string& service);
/// `systemctl stop` of the unit, its output captured, within ACTION_TIMEOUT;
/// true when it succeeded.
bool stop_unit_quietly(const std::string& service);
std::pair<std::optional<std::string>, std::optional<std::string>> restart_via_systemd(const std::string& service);

}  // namespace Halyard::RestartSrv::Systemd
