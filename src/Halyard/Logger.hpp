#pragma once
// Diagnostic lines to the product's shared error log, echoed in short form to
// the terminal depending on level and terminal state. User-facing results go
// through Halyard::Output instead.
//
// Loggers are shared per process: Logger::get() with the same options answers
// the same object (unless no_load_from_cache). Every line is written with one
// write(2) on a descriptor opened O_APPEND, so concurrent writers never tear
// or merge lines.
//
// Line forms (the stamp is Time::Local::localtime2timestamp()):
//   file and panic log  "[2026-12-14 04:47:52 +0000] warn [restartsrv_exim] [pid 123] text\n"
//                       ("[pid N] " only with log_pid, never in the panic log;
//                       a stack trace follows the text as "  #N frame" lines)
//   echo                "warn [restartsrv_exim] text\n" (stamp in front with
//                       timestamp_prefix; the file line with use_fullmsg)
//   raw                 the text as given (control characters visible), in the file only
//
// One record is one stamped line. Text from outside reaches the log through
// the messages, so a message is written with its control characters made
// visible (Halyard::Term::visible), without the line ends it ends in, and with
// each further line indented by CONTINUATION_INDENT as a continuation of the
// record; the echo shows it the same way. Stack-trace lines are continuations
// too. Only raw writes bypass the record form (its control characters are
// still made visible).
//
// Before echoing (or writing the log to standard error), a progress line that
// the output object left open on the same terminal is ended, so that the echo
// starts on a line of its own (Halyard::Term::PendingLine).

#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace Halyard {

struct LoggerOptions {
  bool open_now = false;            // open the file now; info then writes the file only
  bool use_no_files = false;        // echo only
  bool no_load_from_cache = false;  // always a fresh logger
  std::optional<bool> backtrace;    // stack traces by default
  bool log_pid = false;             // process id in file lines
  bool timestamp_prefix = false;    // timestamp in front of echoed lines
  bool use_stdout = false;          // echo level-1 output even when stdout is not a terminal
  std::string alternate_logfile;    // instead of STD_LOG_FILE
};

struct LogRecord {
  std::string message;               // placeholder text when empty
  std::string level;                 // level word
  int output = 0;                    // 0 none, 1 stdout, 2 stderr, 3 both
  std::optional<bool> backtrace;     // default: the logger's setting
  std::string service;               // default: find_progname()
  bool die = false;                  // raise after logging
  bool use_no_files = false;         // skip the file
  bool use_fullmsg = false;          // echo the file line
};

struct DebugSettings {
  bool force = false;
  bool backtrace = false;
  int output = 1;
};

class Logger {
 public:
  /// The shared logger for these options (or a new one with no_load_from_cache).
  /// open_now together with use_no_files throws.
  static std::shared_ptr<Logger> get(const LoggerOptions& options = {});
  /// The logger with no options, for calls made without a logger object.
  static Logger& default_logger() { return *get(); }
  /// Forgets every shared logger.
  static void clear_singleton_stash();

  explicit Logger(const LoggerOptions& options);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Level operations; true when every write succeeded.
  bool info(std::string_view message);
  bool out(std::string_view message) { return info(message); }
  bool success(std::string_view message) { return info(message); }
  bool warn(std::string_view message);
  bool warning(std::string_view message) { return warn(message); }
  bool error(std::string_view message);
  /// Logs, then throws Halyard::Exception naming the level, pid and message.
  [[noreturn]] void die(std::string_view message);
  [[noreturn]] void throw_(std::string_view message) { die(message); }
  [[noreturn]] void fatal(std::string_view message) { die(message); }
  /// Logs to both logs, echoes to stderr, then throws.
  [[noreturn]] void panic(std::string_view message);
  bool invalid(std::string_view message);
  bool deprecated(std::string_view message);
  /// Writes `message` with its control characters made visible: no prefix, no
  /// added newline.
  bool raw(std::string_view message);
  /// Logged only when forced or when the debug facility's level is non-zero;
  /// answers the record written, or nothing. An empty message becomes a text
  /// naming the caller's file and line; a purely numeric one gets a prefix.
  std::optional<LogRecord> debug(std::string_view message, const DebugSettings& settings = {},
                                 std::source_location where = std::source_location::current());
  std::optional<LogRecord> debug(const char* message, const DebugSettings& settings = {},
                                 std::source_location where = std::source_location::current());
  std::optional<LogRecord> debug(const std::string& message, const DebugSettings& settings = {},
                                 std::source_location where = std::source_location::current());
  /// A structured value is serialised as JSON behind the caller's file and
  /// line; a JSON string is logged as text, null as a missing message.
  std::optional<LogRecord> debug(const nlohmann::json& value, const DebugSettings& settings = {},
                                 std::source_location where = std::source_location::current());

  /// General entry that all levels use; throws for die/panic/record.die.
  bool logger(LogRecord record);

  bool get_backtrace() const;
  /// `message` followed by the current call stack.
  std::string backtrace(std::string_view message) const;
  /// The log descriptor; -1 before the log is opened.
  int get_fh() const;
  /// Writes go to `fd` from now on; the caller keeps ownership of it. -1
  /// makes the next write open the log again.
  void set_fh(int fd);
  bool usingstderr() const;
  int cloned() const;
  const LoggerOptions& options() const;

  /// Program name for log lines (cached per pid): the invocation name without
  /// directory, from its first dot, and from its first space.
  static std::string find_progname();
  /// Key under which get() shares a logger: the class name and the given
  /// options sorted by name with their values.
  static std::string option_signature(const LoggerOptions& options);
  /// Forgets the per-process answers (program name, sandbox test) so that
  /// tests can change what they depend on.
  static void forget_process_caches();
  /// Reopens standard error to append to STD_LOG_FILE.
  static bool redirect_stderr_to_error_log();

  // Process-wide settings; tests point the paths elsewhere.
  static inline std::string STD_LOG_FILE = "/usr/local/halyard/logs/error_log";
  static inline std::string PANIC_LOG_FILE = "/usr/local/halyard/logs/panic.log";
  static inline std::string TRACE_TOUCH_FILE = "/var/halyard/log_stack_traces";
  static inline std::optional<bool> ENABLE_BACKTRACE;
  static inline bool DISABLE_OUTPUT = false;
  static inline bool ALWAYS_OUTPUT_TO_STDERR = false;
  /// While this exists (tested once per process), invalid and deprecated
  /// echo, notify, and deprecated throws.
  static inline std::string DEV_SANDBOX_FILE = "/var/halyard/dev_sandbox";
  /// While this exists, invalid skips the sandbox notification.
  static inline std::string DEV_SANDBOX_NO_INVALID_NOTIFY_FILE = "/var/halyard/dev_sandbox_no_invalid_notify";
  /// Message logged for an empty one.
  static inline const std::string PLACEHOLDER_MESSAGE = "(no message given)";
  /// Start of every line of a record after its first.
  static constexpr std::string_view CONTINUATION_INDENT = "  ";

 private:
  bool sandbox_notify(std::string_view level, std::string_view message);
  std::optional<LogRecord> debug_record(std::string message, const DebugSettings& settings);
  int ensure_open();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Halyard
