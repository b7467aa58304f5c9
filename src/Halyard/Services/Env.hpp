#pragma once
// The environment that daemons started by the tool inherit.

#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Halyard::Services::Env {

/// Variables kept besides the platform's safe list. The package-lock marker
/// of a parent is not among them: a daemon must never believe that its
/// parent holds the package lock. Nor are the caller's login name and shell:
/// after a plain `su` they name the original user and that user's shell.
inline std::vector<std::string> EXTRA_KEEP = {"RESTARTSRV_CHECKMODE_HEADER"};
/// systemd's hand-off to the process it runs (notification socket, passed
/// sockets, invocation and journal stream). They belong to the unit whose
/// process called the tool: kept only when systemd runs the tool for the very
/// service being started, or a daemon started from another unit could report
/// itself as that unit's main process.
inline std::vector<std::string> SYSTEMD_KEEP = {"NOTIFY_SOCKET", "INVOCATION_ID",  "JOURNAL_STREAM",
                                                "LISTEN_FDS",    "LISTEN_PID",     "LISTEN_FDNAMES"};
/// The variable by which a parent says that it holds the package lock.
inline constexpr const char* RPM_LOCK_VARIABLE = "HALYARD_RPM_LOCKED_IN_PARENT";
/// Set while the product is being installed. The tool's own run honours it;
/// a daemon must not carry it, or its own restart requests for the rest of
/// its life would behave as during an installation.
inline constexpr const char* BASE_INSTALL_VARIABLE = "HALYARD_BASE_INSTALL";
inline std::string DAEMON_HOME = "/root";
inline std::string DAEMON_USER = "root";  // USER and LOGNAME
inline std::string DAEMON_SHELL = "/bin/sh";
inline std::string DAEMON_CWD = "/";
/// The system's locale: `NAME=value` lines (values optionally quoted) of
/// LANG, LANGUAGE and LC_*, as the service manager gives them to services.
inline std::string SYSTEM_LOCALE_FILE = "/etc/default/locale";
/// LANG when the system's locale file sets none (missing, unreadable).
inline std::string FALLBACK_LOCALE = "C.UTF-8";

/// The locale variables of a locale file's text: recognised names only
/// (LANG, LANGUAGE, LC_*), values of locale-name characters only (letters,
/// digits, ".", "_", "-", "@", ":", at most 128); anything else is skipped.
std::vector<std::pair<std::string, std::string>> parse_locale_file(std::string_view text);

/// Cleans the environment (keep lists; SYSTEMD_KEEP only when
/// `run_by_systemd_for_this_service`), removes TMP, TEMP, TMPDIR, TERM, the
/// caller's locale and the tool's own markers, sets HOME, USER, LOGNAME,
/// SHELL, RESTARTSRV=1, TZ and the system's locale (SYSTEM_LOCALE_FILE, LANG
/// FALLBACK_LOCALE when it sets none), and changes to DAEMON_CWD. Throws
/// when the directory cannot be entered. A daemon writes no terminal, and its
/// messages and formats must not follow the language of whoever restarted
/// it.
void setup_env_for_starting_a_daemon(bool run_by_systemd_for_this_service);

/// The value HALYARD_RPM_LOCKED_IN_PARENT had when the environment was
/// cleaned (the current value before that); nothing when it was not set.
/// The package layer decides whether to honour it.
std::optional<std::string> inherited_rpm_lock_holder();
/// The same for HALYARD_BASE_INSTALL: the caller's value, which the tool
/// reads after the daemon environment dropped it.
std::optional<std::string> inherited_base_install();
/// The caller's TERM, which the tool's own colour output follows after the
/// daemon environment dropped it; nothing when it was not set.
std::optional<std::string> caller_term();
/// Whether systemd runs the tool as a unit's own process, whose resource
/// limits are then the unit's (the administrator's): asked with
/// --from-systemd (`from_systemd`), or a child of PID 1 (`parent`) that
/// received systemd's per-unit INVOCATION_ID (read as the caller passed it,
/// also after the environment was cleaned). A caller whose own parent merely
/// exited (`setsid -f`, a detaching job runner) is a child of PID 1 too, but
/// carries no such marker.
bool run_as_a_units_process(bool from_systemd, pid_t parent = ::getppid());
/// Forgets the values kept at cleaning (tests).
void clear_inherited();

}  // namespace Halyard::Services::Env
