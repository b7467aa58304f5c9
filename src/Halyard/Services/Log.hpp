#pragma once
// The start-up logs of services: where the start-up runner writes what a
// service's command printed, and how that text is read back for the user.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace Halyard::Services::Log {

/// Directory of the per-service start-up logs (private to root, 0700).
inline std::string STARTUP_LOG_DIR = "/usr/local/halyard/logs/startup";
/// Default number of bytes read from the end of a log file; also the size
/// above which a web server start-up log is cleared of warning lines.
inline size_t LOG_READ_BYTES = 8192;
/// Program that prints systemd's status report; empty means the system's
/// systemctl.
inline std::string SYSTEMCTL_PROGRAM;

/// Start-up log names that differ from the service name.
inline const std::string FTP_STARTUP_LOG_NAME = "ftpserver";
inline const std::string LEGACY_DAEMON_NAME = "tailwatch";
inline const std::string LEGACY_DAEMON_LOG_NAME = "tailwatchd";

/// The unit properties of a service when systemd has a unit for it.
using SystemdUnitCheck = std::function<std::optional<std::map<std::string, std::string>>(const std::string&)>;
/// How this module asks whether systemd runs a service: by default
/// Halyard::RestartSrv::Systemd::has_service_via_systemd. Tests replace it.
extern SystemdUnitCheck SYSTEMD_UNIT_CHECK;

/// The name of the start-up log file of `service`: one name for every FTP
/// server, "exim" for every mail transfer agent name, "dovecot" for "imap"
/// and "pop", the daemon that took over a legacy name, else the name itself.
std::string get_service_name_from_legacy_name(const std::string& service);

/// STARTUP_LOG_DIR, a slash and the start-up log name of `service`. The
/// caller validates the name.
std::string startup_log_path(const std::string& service);

/// (true, text) with what the service printed while starting, or (false,
/// message) when there is none or it cannot be read; never throws and leaves
/// the last child status as it was. Under systemd (`via_systemd`, or the unit
/// check when it is false) the text is systemd's status report without its
/// header block; otherwise it is the start-up log file, which must be a
/// non-empty regular file (links are not followed).
std::pair<bool, std::string> fetch_service_startup_log(const std::string& service, bool via_systemd = false);

/// For "httpd" only, and only when `text` is longer than LOG_READ_BYTES:
/// removes the configuration warning lines a web server prints on every
/// start, so that what is left is worth reading.
void _decruft_log_for_service(const std::string& service, std::string& text);

}  // namespace Halyard::Services::Log
