#pragma once
// The environment that daemons started by the tool inherit.

#include <string>
#include <vector>

namespace Halyard::Services::Env {

/// Variables kept besides the platform's safe list.
inline std::vector<std::string> EXTRA_KEEP = {
    "SHELL", "LOGNAME", "RESTARTSRV_CHECKMODE_HEADER", "HALYARD_RPM_LOCKED_IN_PARENT",
    "NOTIFY_SOCKET",        "INVOCATION_ID",               "JOURNAL_STREAM",
    "LISTEN_FDS",           "LISTEN_PID",                  "LISTEN_FDNAMES"};
inline std::string DAEMON_HOME = "/root";
inline std::string DAEMON_USER = "root";
inline std::string DAEMON_CWD = "/";

/// Cleans the environment (keep lists), removes TMP and TEMP, sets HOME,
/// USER, RESTARTSRV=1 and TZ, and changes to DAEMON_CWD. Throws when the
/// directory cannot be entered.
void setup_env_for_starting_a_daemon();

}  // namespace Halyard::Services::Env
