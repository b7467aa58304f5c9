#pragma once
// The environment that daemons started by the tool inherit.

#include <optional>
#include <string>
#include <vector>

namespace Halyard::Services::Env {

/// Variables kept besides the platform's safe list. The package-lock marker
/// of a parent is not among them: a daemon must never believe that its
/// parent holds the package lock.
inline std::vector<std::string> EXTRA_KEEP = {"SHELL",         "LOGNAME",       "RESTARTSRV_CHECKMODE_HEADER",
                                              "NOTIFY_SOCKET", "INVOCATION_ID", "JOURNAL_STREAM",
                                              "LISTEN_FDS",    "LISTEN_PID",    "LISTEN_FDNAMES"};
/// The variable by which a parent says that it holds the package lock.
inline constexpr const char* RPM_LOCK_VARIABLE = "HALYARD_RPM_LOCKED_IN_PARENT";
inline std::string DAEMON_HOME = "/root";
inline std::string DAEMON_USER = "root";
inline std::string DAEMON_CWD = "/";

/// Cleans the environment (keep lists), removes TMP and TEMP, sets HOME,
/// USER, RESTARTSRV=1 and TZ, and changes to DAEMON_CWD. Throws when the
/// directory cannot be entered.
void setup_env_for_starting_a_daemon();

/// The value HALYARD_RPM_LOCKED_IN_PARENT had when the environment was
/// cleaned (the current value before that); nothing when it was not set.
/// The package layer decides whether to honour it.
std::optional<std::string> inherited_rpm_lock_holder();

}  // namespace Halyard::Services::Env
