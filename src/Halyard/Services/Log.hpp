#pragma once
// The start-up logs of services: where the start-up runner writes what a
// service's command printed, and how that text is read back for the user;
// and the recent lines of the system's log files that mention a service.
//
// Every fetch answers (true, text) or (false, message) and never throws
// (except where noted). The texts come from outside: whoever shows them makes
// their control characters visible (the output object does).

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Halyard {
class Regex;
}

namespace Halyard::Services::Log {

/// Directory of the per-service start-up logs (private to root, 0700).
inline std::string STARTUP_LOG_DIR = "/usr/local/halyard/logs/startup";
/// Default number of bytes read from the end of a log file; also the size
/// above which a web server start-up log is cleared of warning lines.
inline size_t LOG_READ_BYTES = 8192;
/// Most bytes of a start-up log shown, read from its end: a daemon that
/// printed without end must not hold the tool or its memory.
inline size_t STARTUP_LOG_READ_BYTES = 65536;
/// Limit, in seconds, of the systemctl run that prints the status report.
inline double STATUS_REPORT_TIMEOUT = 30;
/// Default number of lines kept from the end of a log file.
inline size_t MAX_LOG_MESSAGES = 5;
/// The system log directory: relative log names are taken inside it.
inline std::string LOG_DIR = "/var/log";
/// The two general system logs (Debian's and the Red Hat family's name).
inline std::vector<std::string> GENERAL_LOG_NAMES = {"syslog", "messages"};
/// The error log of the PHP-FPM pools the product runs.
inline std::string PHP_FPM_ERROR_LOG = "/usr/local/halyard/logs/php-fpm/error.log";
/// Program names under which the FTP servers write to the system log.
inline const std::vector<std::string> FTP_LOG_NAMES = {"pure-ftpd", "ftpd", "proftpd"};
/// The second program name the web server logs under (Debian's).
inline const std::string HTTPD_SECOND_LOG_NAME = "apache2";

/// The path of the operating system's mail log. Defaults to Debian's
/// /var/log/mail.log; the distribution data layer takes this seam over.
extern std::function<std::string()> MAILLOG_PATH;

/// Program that prints systemd's status report; empty means the system's
/// systemctl.
inline std::string SYSTEMCTL_PROGRAM;
/// The journal reader, for a unit whose status report shows no lines, and
/// to sync the journal after a failed run.
inline std::string JOURNALCTL_PROGRAM = "/usr/bin/journalctl";
/// Limit, in seconds, of that sync: a journal that answers later is read as
/// it stands rather than holding the failed run.
inline double JOURNAL_SYNC_TIMEOUT = 5;
/// Journal lines shown as a systemd service's start-up log (as many as its
/// status report shows).
inline int JOURNAL_LINES = 10;
/// Limit, in seconds, of the journal query that marks where a unit's journal
/// stands before the action.
inline double JOURNAL_MARK_TIMEOUT = 5;
/// Longest start-up log line shown, in bytes: the rest of a longer line is
/// left out, and the line says how much.
inline size_t STARTUP_LOG_LINE_BYTES = 2048;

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
/// header block, from a systemctl run limited to STATUS_REPORT_TIMEOUT;
/// otherwise it is the start-up log file, which must be a non-empty regular
/// file (links are not followed). Of a file longer than
/// STARTUP_LOG_READ_BYTES only that many bytes from its end are read; the
/// cut first line is dropped and a first line says that earlier output was
/// left out. With `sync_journal` (a run that failed) the journal is asked
/// to take in everything sent to it first: a daemon's last error, written
/// just before it exited, is otherwise not always in the report yet.
std::pair<bool, std::string> fetch_service_startup_log(const std::string& service, bool via_systemd = false,
                                                       bool sync_journal = false);

/// Notes where the journal of `service`'s unit stands (the cursor of the
/// unit's last entry, or that it has none) in Global::journal_marks(), once
/// per unit, so that the start-up log shows only the lines written after it.
/// Reads no clock: a run that waited for the lock, a restart by hand earlier
/// in the same second and a clock stepped back change nothing. A journal
/// that does not answer within JOURNAL_MARK_TIMEOUT leaves the unit unmarked.
/// Never throws.
void mark_journal(const std::string& service);

/// For "httpd" only, and only when `text` is longer than LOG_READ_BYTES:
/// removes the configuration warning lines a web server prints on every
/// start, so that what is left is worth reading.
void _decruft_log_for_service(const std::string& service, std::string& text);

/// One log file to read from its end.
struct LogSource {
  std::string path;                         ///< absolute path
  std::string file;                         ///< name used in messages; empty: the path
  size_t read_bytes = LOG_READ_BYTES;       ///< at most this many bytes from the end
  size_t max_messages = MAX_LOG_MESSAGES;   ///< lines kept from the end of that block
  const Regex* log_regex = nullptr;         ///< line filter; null: any non-empty line
};

/// Why a log could not be read.
struct ReadError {
  std::string op;     ///< "open", "seek" or "read"
  std::string file;
  std::string path;
  std::string error;  ///< the system's error text, or why nothing was read
};

/// The general logs to search for a service's lines: GENERAL_LOG_NAMES and
/// the base name of MAILLOG_PATH, worked out once per process. Throws
/// (Generic) when the mail log path has no last component.
const std::vector<std::string>& logs_to_check();
/// Forgets what logs_to_check worked out (tests).
void _reset_logs_to_check();

/// The end of one file, as _read_tail found it.
struct Tail {
  std::string block;      ///< at most the bytes asked for, from the end of the file
  bool cut = false;       ///< a full block was read after a seek: its first line is partial
  unsigned long long size = 0;  ///< the file's size when it was opened
  std::string op;         ///< on failure "open", "seek" or "read"; empty on success
  int err = 0;            ///< on failure the errno; 0 for a file that is not regular, or empty
  std::string error;      ///< on failure the text for the user
};

/// Opens `path` without following a link or blocking on a FIFO, refuses
/// anything but a regular file, then reads at most `read_bytes` bytes from
/// its end with one seek. An empty read is a failure unless `read_bytes` is 0.
/// Every log this module reads goes through here.
Tail _read_tail(const std::string& path, size_t read_bytes);

/// Reads the tail of one log: one seek to `read_bytes` before the end, at
/// most `read_bytes` bytes, the first (cut) line dropped when a full block
/// was read after the seek, then of the last `max_messages` lines those that
/// pass the filter, newest first, appended to `text` (after a line break when
/// `text` is not empty). A link, a FIFO, a device or a directory is not read.
/// Answers whether the file was read, and what went wrong.
std::pair<bool, std::vector<ReadError>> _read_log(std::string& text, const LogSource& source);

/// The last `lines` lines of the log at `path`, newest first.
std::pair<bool, std::string> fetch_log_tail(const std::string& path, size_t lines);

/// The recent lines of the system's logs written by the programs that
/// `service_expr` names (one name, or several joined by "|" or "&"); for the
/// system loggers themselves, by `command`. Some services bring their own
/// log files along (the mail, PHP-FPM, web and database servers). Fails only
/// when a name is not valid or no log at all could be read.
std::pair<bool, std::string> fetch_service_log_messages(const std::string& service_expr,
                                                        const std::string& command);

/// The pattern that accepts a system log line written by one of `names`
/// (which the caller has validated): a syslog tag, a tag with a sub-program
/// ("postfix/smtpd[12]:") or systemd's lines about the program's unit.
std::string log_line_pattern(const std::vector<std::string>& names);

}  // namespace Halyard::Services::Log
