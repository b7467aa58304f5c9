#include "Halyard/Logger.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "Halyard/Debug.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/Global.hpp"
#include "Halyard/Logger/Files.hpp"
#include "Halyard/Regex.hpp"
#include "Halyard/Server/Utils.hpp"
#include "Halyard/Sys/UserOutput.hpp"
#include "Halyard/Term/PendingLine.hpp"
#include "Halyard/Term/Visible.hpp"
#include "Halyard/Time/Local.hpp"


namespace Halyard {

struct Logger::Impl {
  LoggerOptions options;
  int fd = -1;          // -1 until the first write (or open_now)
  bool owns_fd = false;  // opened here, so closed here
  bool usingstderr = false;
  int cloned = 0;
  bool backtrace = false;
};

namespace {

using Stash = std::map<std::string, std::shared_ptr<Logger>>;
Stash& stash() {
  static Stash s;
  return s;
}

struct ProcessCaches {
  pid_t progname_pid = 0;
  std::string progname;
  pid_t sandbox_pid = 0;
  bool sandbox = false;
};
ProcessCaches& process_caches() {
  static ProcessCaches c;
  return c;
}

bool exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

bool evaluate_backtrace(const LoggerOptions& options) {
  if (Logger::ENABLE_BACKTRACE) return *Logger::ENABLE_BACKTRACE;
  if (options.backtrace) return *options.backtrace;
  return exists(Logger::TRACE_TOUCH_FILE);
}

// Once per process: forked children look again.
bool in_dev_sandbox() {
  ProcessCaches& c = process_caches();
  if (c.sandbox_pid != ::getpid()) {
    c.sandbox_pid = ::getpid();
    c.sandbox = exists(Logger::DEV_SANDBOX_FILE);
  }
  return c.sandbox;
}

bool stdin_is_terminal() { return ::isatty(0) == 1; }

// Levels after which the program does not go on.
bool level_raises(const std::string& level) { return level == "die" || level == "panic"; }
bool level_uses_panic_log(const std::string& level) {
  return level == "panic" || level == "invalid" || level == "deprecated";
}

std::string where_text(const std::source_location& where) {
  return std::string(where.file_name()) + " line " + std::to_string(where.line());
}

// A message as the text of one record: control characters visible, line ends
// at the end dropped, and every further line indented as a continuation, so
// that no text can start a line of the log that looks like a record of its
// own (systemctl's "Job for ... failed" explanation has several lines).
std::string record_text(std::string_view message) {
  std::string text = Term::visible(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') continue;  // only CR LF is left, and its LF ends the line
    out += text[i];
    if (text[i] == '\n') out += Logger::CONTINUATION_INDENT;
  }
  return out;
}

// Writes one piece of output to `fd`, first ending a progress line that the
// output object left open on the same terminal or file. Standard output and
// error are the user's, and may have gone (a closed pipe, a hung-up
// terminal): written to as such.
bool write_line(int fd, std::string_view text) {
  Term::PendingLine::finish_before_write(fd);
  if (fd == 1 || fd == 2) return Sys::UserOutput::write(fd, text);
  return LogFiles::write_all(fd, text);
}

}  // namespace

// ---- construction and sharing -------------------------------------------

std::string Logger::option_signature(const LoggerOptions& o) {
  // Names in sorted order; only options that were given (differ from the
  // default) take part, so that the empty record has one fixed signature.
  std::string sig;
  auto add = [&sig](std::string_view name, const std::string& value) {
    sig += sig.empty() ? "" : ",";
    sig += std::string(name) + "=" + value;
  };
  if (!o.alternate_logfile.empty()) add("alternate_logfile", o.alternate_logfile);
  if (o.backtrace) add("backtrace", *o.backtrace ? "1" : "0");
  if (o.log_pid) add("log_pid", "1");
  if (o.open_now) add("open_now", "1");
  if (o.timestamp_prefix) add("timestamp_prefix", "1");
  if (o.use_no_files) add("use_no_files", "1");
  if (o.use_stdout) add("use_stdout", "1");
  return "Halyard::Logger:" + (sig.empty() ? std::string("(no options)") : sig);
}

std::shared_ptr<Logger> Logger::get(const LoggerOptions& options) {
  if (options.no_load_from_cache) return std::make_shared<Logger>(options);
  const std::string key = option_signature(options);
  auto it = stash().find(key);
  if (it != stash().end()) {
    Impl& impl = *it->second->impl_;
    ++impl.cloned;
    impl.backtrace = evaluate_backtrace(options);
    return it->second;
  }
  auto logger = std::make_shared<Logger>(options);
  stash().emplace(key, logger);
  return logger;
}

void Logger::clear_singleton_stash() { stash().clear(); }

void Logger::forget_process_caches() { process_caches() = ProcessCaches{}; }

Logger::Logger(const LoggerOptions& options) : impl_(std::make_unique<Impl>()) {
  if (options.open_now && options.use_no_files)
    throw Exception::create("InvalidArgument", {{"message", "a logger cannot both open its file now and use no files"}});
  impl_->options = options;
  impl_->backtrace = evaluate_backtrace(options);
  if (options.open_now) ensure_open();
}

Logger::~Logger() {
  if (impl_->owns_fd && impl_->fd > 2) ::close(impl_->fd);
}

// ---- level operations -----------------------------------------------------

bool Logger::info(std::string_view m) {
  return logger({.message = std::string(m), .level = "info", .output = impl_->options.open_now ? 0 : 1,
                 .backtrace = false});
}

bool Logger::warn(std::string_view m) {
  return logger({.message = std::string(m), .level = "warn", .output = stdin_is_terminal() ? 2 : 0});
}

bool Logger::error(std::string_view m) {
  return logger({.message = std::string(m), .level = "error", .output = stdin_is_terminal() ? 2 : 0});
}

void Logger::die(std::string_view m) {
  logger({.message = std::string(m), .level = "die", .output = stdin_is_terminal() ? 2 : 0});
  throw Exception::create("Logger::Die", {{"level", "die"}, {"pid", ::getpid()}, {"message", std::string(m)}});
}

void Logger::panic(std::string_view m) {
  logger({.message = std::string(m), .level = "panic", .output = 2});
  throw Exception::create("Logger::Die", {{"level", "panic"}, {"pid", ::getpid()}, {"message", std::string(m)}});
}

bool Logger::invalid(std::string_view m) {
  if (!in_dev_sandbox()) return logger({.message = std::string(m), .level = "invalid", .output = 0});
  bool ok = true;
  if (!exists(DEV_SANDBOX_NO_INVALID_NOTIFY_FILE)) ok = sandbox_notify("invalid", m);
  return logger({.message = std::string(m), .level = "invalid", .output = stdin_is_terminal() ? 2 : 1}) && ok;
}

bool Logger::deprecated(std::string_view m) {
  if (!in_dev_sandbox()) return logger({.message = std::string(m), .level = "deprecated", .output = 0});
  sandbox_notify("deprecated", m);
  // In the sandbox a deprecated call is a failure, so that it gets fixed.
  return logger(
      {.message = std::string(m), .level = "deprecated", .output = stdin_is_terminal() ? 2 : 1, .die = true});
}

// The product's notification facility is not part of this system: the
// notification is written as a warning instead.
bool Logger::sandbox_notify(std::string_view level, std::string_view message) {
  std::string subject = "Development sandbox: " + std::string(level) + " call in " + find_progname();
  return warn("Notification \"" + subject + "\": " + std::string(message));
}

bool Logger::raw(std::string_view m) {
  return logger({.message = std::string(m), .level = "raw", .output = 0, .backtrace = false});
}

// ---- debug ------------------------------------------------------------------

std::optional<LogRecord> Logger::debug_record(std::string message, const DebugSettings& settings) {
  LogRecord record{.message = std::move(message),
                   .level = "debug",
                   .output = settings.output,
                   .backtrace = settings.backtrace};
  logger(record);
  if (record.service.empty()) record.service = find_progname();
  return record;
}

std::optional<LogRecord> Logger::debug(std::string_view message, const DebugSettings& settings,
                                       std::source_location where) {
  if (!settings.force && Debug::level() == 0) return std::nullopt;
  static const Regex numeric(R"(\A\d+(?:\.\d+)?\z)");
  std::string text;
  if (message.empty())
    text = "Debug call without a message at " + where_text(where);
  else if (numeric.match(message))
    // A bare number in a log says nothing about what it counts.
    text = "Debug number: " + std::string(message);
  else
    text = std::string(message);
  return debug_record(std::move(text), settings);
}

std::optional<LogRecord> Logger::debug(const char* message, const DebugSettings& settings,
                                       std::source_location where) {
  return debug(std::string_view(message ? message : ""), settings, where);
}

std::optional<LogRecord> Logger::debug(const std::string& message, const DebugSettings& settings,
                                       std::source_location where) {
  return debug(std::string_view(message), settings, where);
}

std::optional<LogRecord> Logger::debug(const nlohmann::json& value, const DebugSettings& settings,
                                       std::source_location where) {
  if (!settings.force && Debug::level() == 0) return std::nullopt;
  if (value.is_null()) return debug(std::string_view(), settings, where);
  if (value.is_string()) return debug(value.get<std::string>(), settings, where);
  if (value.is_structured())
    return debug_record("Debug value at " + where_text(where) + ": " +
                            value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                        settings);
  return debug(value.dump(), settings, where);  // numbers and booleans as text
}

// ---- writing ----------------------------------------------------------------

int Logger::ensure_open() {
  Impl& impl = *impl_;
  if (impl.fd >= 0) return impl.fd;
  if (impl.options.alternate_logfile.empty()) impl.options.alternate_logfile = STD_LOG_FILE;
  const std::string& path = impl.options.alternate_logfile;
  int fd = -1;
  // Under the web service daemon standard error is already the daemon's log.
  if (!(path == STD_LOG_FILE && Server::Utils::is_subprocess_of_hysrvd())) fd = LogFiles::open_append_private(path);
  impl.owns_fd = fd >= 0;
  impl.fd = fd >= 0 ? fd : 2;
  impl.usingstderr = impl.fd == 2;
  return impl.fd;
}

bool Logger::logger(LogRecord r) {
  const Impl& impl = *impl_;
  const bool is_raw = r.level == "raw";
  if (r.service.empty()) r.service = find_progname();
  if (DISABLE_OUTPUT) r.output = 0;
  const bool with_trace = r.backtrace.value_or(impl.backtrace);
  const bool use_files = !(r.use_no_files || impl.options.use_no_files);

  // Everything below is written as text; the record itself keeps the message
  // as given (die raises with it).
  std::string text = is_raw ? Term::visible(r.message) : record_text(r.message);
  if (text.empty() && !is_raw) text = PLACEHOLDER_MESSAGE;
  const std::string level = Term::visible_line(r.level);
  const std::string service = Term::visible_line(r.service);

  std::string stamp;
  auto timestamp = [&stamp]() -> const std::string& {
    if (stamp.empty()) stamp = Time::Local::localtime2timestamp();
    return stamp;
  };
  const std::string body = with_trace ? backtrace(text) : text + "\n";
  std::string file_line;
  if (is_raw) {
    file_line = text;
  } else {
    file_line = "[" + timestamp() + "] " + level + " [" + service + "] ";
    if (impl.options.log_pid) file_line += "[pid " + std::to_string(::getpid()) + "] ";
    file_line += body;
  }

  bool ok = true;
  if (use_files) {
    int fd = ALWAYS_OUTPUT_TO_STDERR ? 2 : ensure_open();
    ok = write_line(fd, file_line);
    // A full or failing log must not swallow the record (a warning most of
    // all): it goes to standard error unless it is shown there anyway.
    if (!ok && fd != 2 && r.output != 2 && r.output != 3) write_line(2, file_line);
    if (level_uses_panic_log(r.level)) {
      // Best effort: a panic log that cannot be opened is skipped.
      int pfd = LogFiles::open_append_private(PANIC_LOG_FILE);
      if (pfd >= 0) {
        LogFiles::write_all(pfd, "[" + timestamp() + "] " + level + " [" + service + "] " + body);
        ::close(pfd);
      }
    }
  }

  if (r.output != 0) {
    std::string echo;
    if (r.use_fullmsg) {
      echo = file_line;
    } else {
      if (impl.options.timestamp_prefix) echo = "[" + timestamp() + "] ";
      echo += level + " [" + service + "] " + text + "\n";
    }
    if (r.output == 3) {
      ok = write_line(1, echo) && ok;
      ok = write_line(2, echo) && ok;
    } else if (r.output == 1) {
      if (impl.options.use_stdout || ::isatty(1) == 1) ok = write_line(1, echo) && ok;
    } else if (r.output == 2) {
      ok = write_line(2, echo) && ok;
    }
  }

  if (r.message.empty() && !is_raw) r.message = PLACEHOLDER_MESSAGE;
  if (level_raises(r.level) || r.die)
    throw Exception::create("Logger::Die", {{"level", r.level}, {"pid", ::getpid()}, {"message", r.message}});
  return ok;
}

// ---- stack traces, streams, names ------------------------------------------

bool Logger::get_backtrace() const { return impl_->backtrace; }

std::string Logger::backtrace(std::string_view message) const {
  std::vector<std::string> frames = capture_stack(0);
  // The logger's own frames say nothing about who logged.
  size_t first = 0;
  while (first < frames.size() && (frames[first].find("Halyard::Logger::") != std::string::npos ||
                                   frames[first].find("Halyard::Debug::") != std::string::npos))
    ++first;
  std::string out = std::string(message) + "\n";
  for (size_t i = first; i < frames.size(); ++i)
    out += std::string(CONTINUATION_INDENT) + "#" + std::to_string(i - first) + " " + Term::visible_line(frames[i]) +
           "\n";
  return out;
}

int Logger::get_fh() const { return impl_->fd; }

void Logger::set_fh(int fd) {
  Impl& impl = *impl_;
  if (impl.owns_fd && impl.fd > 2 && impl.fd != fd) ::close(impl.fd);
  impl.fd = fd;
  impl.owns_fd = false;
  impl.usingstderr = fd == 2;
}

bool Logger::usingstderr() const { return impl_->usingstderr; }
int Logger::cloned() const { return impl_->cloned; }
const LoggerOptions& Logger::options() const { return impl_->options; }

std::string Logger::find_progname() {
  ProcessCaches& c = process_caches();
  if (c.progname_pid == ::getpid() && !c.progname.empty()) return c.progname;
  std::string name = Global::program_name();
  // Without a recorded invocation name (a library caller that never ran
  // Global::init), the process's own argv[0].
  if (name.empty() && program_invocation_name) name = program_invocation_name;
  static const Regex after_slash(R"(.+\/(.+)$)");
  static const Regex from_dot(R"(\..+$)");
  static const Regex from_space(R"( .*$)");
  name = after_slash.replace(name, "$1");
  name = from_dot.replace(name, "");
  name = from_space.replace(name, "");
  c.progname_pid = ::getpid();
  c.progname = name;
  return name;
}

bool Logger::redirect_stderr_to_error_log() {
  int fd = LogFiles::open_append_private(STD_LOG_FILE);
  if (fd < 0) return false;
  // dup2 leaves descriptor 2 inheritable, as standard error should be.
  bool ok = ::dup2(fd, 2) == 2;
  ::close(fd);
  return ok;
}

}  // namespace Halyard
