// The recent lines of the system's log files that mention a service: only
// the tail of each file is read, with one seek, however large it has grown.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

#include "Halyard/ConfigFiles/Apache.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/MysqlUtils/Logs.hpp"
#include "Halyard/OS.hpp"
#include "Halyard/Regex.hpp"
#include "Halyard/Services/Log.hpp"
#include "Halyard/Sys/Fd.hpp"
#include "Halyard/Validate/Service.hpp"

namespace Halyard::Services::Log {

// Read once per process by logs_to_check, whose cache keeps the result until _reset_logs_to_check.
std::function<std::string()> MAILLOG_PATH = [] { return OS::maillog_path(); };

namespace {

// Given with err 0 when a read returns no bytes, so callers can tell an empty file from a system
// error.
const char* const kEmptyRead = "nothing to read (the file is empty)";

bool contains_caseless(std::string_view haystack, std::string_view needle) {
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != haystack.end();
}

// Empty until logs_to_check first succeeds; a throw leaves it empty, so the next call tries again.
std::optional<std::vector<std::string>>& logs_cache() {
  static std::optional<std::vector<std::string>> cache;
  return cache;
}

// One row of the read plan in fetch_service_log_messages: which file, how many lines to keep and
// how many bytes to read from its end.
struct TableEntry {
  std::string name;  // relative to LOG_DIR unless it starts with "/"
  size_t max_messages;
  size_t read_bytes;
  // A log of the service's own: every line is the service's, in a format of
  // its own that no system-log pattern recognises.
  bool own = false;
};

}  // namespace

const std::vector<std::string>& logs_to_check() {
  auto& cache = logs_cache();
  if (cache) return *cache;
  const std::string maillog = MAILLOG_PATH();
  // The base name only: "/var/log/mail.log" gives "mail.log", which is later read inside LOG_DIR.
  // A path ending in "/" gives an empty name, which throws.
  const size_t slash = maillog.find_last_of('/');
  const std::string name = slash == std::string::npos ? maillog : maillog.substr(slash + 1);
  if (name.empty()) {
    throw Exception::create("Generic",
                            {{"message", "The mail log path \"" + maillog + "\" does not name a file."}});
  }
  std::vector<std::string> logs = GENERAL_LOG_NAMES;
  logs.push_back(name);
  cache = std::move(logs);
  return *cache;
}

void _reset_logs_to_check() { logs_cache().reset(); }

Tail _read_tail(const std::string& path, size_t read_bytes) {
  Tail tail;
  // Each failure returns a copy of the Tail with no block and no cut. When `why` is given it
  // replaces the errno text, as for a file that is not regular.
  auto failed = [&](const char* op, int err, const char* why = nullptr) {
    tail.block.clear();
    tail.cut = false;
    tail.op = op;
    tail.err = err;
    tail.error = why ? why : errno_text(err);
    return tail;
  };
  // O_NONBLOCK: a FIFO in a log directory a daemon owns would otherwise hang
  // the run (under its lock) until someone writes to it.
  Sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return failed("open", errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed("open", errno);
  if (!S_ISREG(st.st_mode)) return failed("open", 0, "not a regular file");
  tail.size = static_cast<unsigned long long>(st.st_size);
  // With nothing asked for, the file is still opened and checked, and only its size is filled in.
  if (read_bytes == 0) return tail;

  // Seeks only when the file is longer than the block. A 10000-byte file with 8192 asked is read
  // from offset 1808. A 5000-byte file is read from the start, and the read gets 5000 bytes.
  const bool seeked = tail.size > read_bytes;
  if (seeked && ::lseek(fd.get(), -static_cast<off_t>(read_bytes), SEEK_END) < 0) {
    return failed("seek", errno);
  }
  tail.block.assign(read_bytes, '\0');
  size_t got = 0;
  while (got < tail.block.size()) {
    const ssize_t n = ::read(fd.get(), tail.block.data() + got, tail.block.size() - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      // End of file: a file that shrank since fstat gives fewer bytes than asked.
      break;
    } else if (errno != EINTR) {
      // An error after some bytes keeps what was read. EINTR simply retries the read.
      if (got > 0) break;
      return failed("read", errno);
    }
  }
  if (got == 0) return failed("read", 0, kEmptyRead);
  tail.block.resize(got);
  // A full block read after a seek begins inside a line. A shorter one means the file shrank and
  // was read from wherever the seek left it.
  tail.cut = seeked && got == read_bytes;
  return tail;
}

std::pair<bool, std::vector<ReadError>> _read_log(std::string& text, const LogSource& source) {
  std::vector<ReadError> errors;
  const std::string& file = source.file.empty() ? source.path : source.file;
  // With no lines wanted, nothing is read, but the file must still open as a regular file for the
  // call to succeed.
  const size_t want = source.max_messages == 0 ? 0 : source.read_bytes;
  Tail tail = _read_tail(source.path, want);
  if (!tail.op.empty()) {
    errors.push_back({tail.op, file, source.path, std::move(tail.error)});
    return {false, errors};
  }
  if (want == 0) return {true, errors};
  const std::string& block = tail.block;

  std::vector<std::string_view> lines;
  std::string_view rest(block);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      // A last piece without a line break still counts as a line.
      lines.push_back(rest);  // a line still being written
      break;
    }
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  // The block began inside a line: that piece is not a line of its own.
  if (tail.cut && !lines.empty()) lines.erase(lines.begin());
  if (lines.size() > source.max_messages) lines.erase(lines.begin(), lines.end() - static_cast<long>(source.max_messages));

  std::string found;
  // Walks backwards so the newest line comes first, for example 8, 7, 6, 5, 4. Without a filter
  // only empty lines are dropped.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const bool keep = source.log_regex ? source.log_regex->match(*it) : !it->empty();
    if (!keep) continue;
    if (!found.empty()) found += '\n';
    found.append(it->data(), it->size());
  }
  if (!found.empty()) {
    if (!text.empty()) text += '\n';
    text += found;
  }
  return {true, errors};
}

std::pair<bool, std::string> fetch_log_tail(const std::string& path, size_t lines) {
  std::string text;
  LogSource source;
  source.path = path;
  // No filter and the default read size, so every non-empty line among the last `lines` lines is
  // shown.
  source.max_messages = lines;
  auto [ok, errors] = _read_log(text, source);
  if (ok) return {true, text};
  std::string message = "The system failed to read the log \"" + path + "\"";
  for (const auto& e : errors) message += "; " + e.op + " \"" + e.path + "\": " + e.error;
  return {false, message + "."};
}

std::string log_line_pattern(const std::vector<std::string>& names) {
  std::string alternation;
  for (const auto& n : names) {
    if (!alternation.empty()) alternation += '|';
    alternation += Regex::quote(n);
  }
  // Each name is quoted, so the names match only as literal text.
  const std::string any = "(?:" + alternation + ")";
  // A time stamp (the classic "Dec 14 11:51:38" or RFC 3339), the host, then
  // the writer: the program's tag (perhaps with its path and PID), the tag of
  // one of its sub-programs, or systemd speaking about the program's unit.
  return R"(^(?:[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d|\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\S*) \S+ )"
         R"((?:(?:/\S*/)?)" + any + R"((?:\[\d+\])?:(?:\s|$))"
         "|" + any + R"(/[^\s\[:]+(?:\[\d+\])?:(?:\s|$))"
         R"(|systemd\[\d+\]: (?:\S+ )?)" + any + R"((?:@\S*)?\.service\b))";
}

std::pair<bool, std::string> fetch_service_log_messages(const std::string& service_expr,
                                                        const std::string& command) {
  std::vector<std::string> names;
  try {
    // Runs of "|" and "&" split the expression, so "a||b&c" gives a, b and c.
    for (auto& piece : Regex("[|&]+").split(service_expr))
      if (!piece.empty()) names.push_back(std::move(piece));

    std::vector<TableEntry> table;
    // logs_to_check may throw; the catch below turns that into a failure message.
    for (const auto& log : logs_to_check()) table.push_back({log, MAX_LOG_MESSAGES, LOG_READ_BYTES});

    // The first matching branch wins. Here "ftp" is matched with case; the others ignore case. FTP
    // and syslogd replace the names from the expression. Exim and PHP-FPM keep those names and add
    // their own log.
    if (service_expr.find("ftp") != std::string::npos) {
      names = FTP_LOG_NAMES;
    } else if (service_expr.find("syslogd") != std::string::npos && !command.empty()) {
      names = {command};
    } else if (contains_caseless(service_expr, "exim")) {
      table.push_back({"exim_mainlog", 64, LOG_READ_BYTES, true});
    } else if (contains_caseless(service_expr, "halyard_php_fpm")) {
      table.push_back({PHP_FPM_ERROR_LOG, 64, LOG_READ_BYTES, true});
    } else if (contains_caseless(service_expr, "httpd")) {
      // The web server's error log gets far more lines and bytes than the general logs.
      table.push_back({ConfigFiles::Apache::file_error_log(), 4096, 32768, true});
      names = {"httpd", HTTPD_SECOND_LOG_NAME};
    } else if (contains_caseless(service_expr, "mysql")) {
      table.push_back({MysqlUtils::Logs::get_mysql_error_log_file(), 128, LOG_READ_BYTES, true});
      names = {"mysqld"};
    }

    for (const auto& n : names) {
      if (!Validate::Service::is_valid(n)) return {false, "The log name \"" + n + "\" is not valid."};
    }
    // With no name there is no filter to build, and nothing is read.
    if (names.empty()) return {true, ""};

    const Regex filter(log_line_pattern(names));
    std::string text;
    std::vector<ReadError> errors;
    size_t read = 0;
    for (const auto& entry : table) {
      LogSource source;
      // Names starting with "/" are absolute. Any other name is taken inside LOG_DIR, while
      // messages show the name as written.
      source.path = entry.name.starts_with('/') ? entry.name : LOG_DIR + "/" + entry.name;
      source.file = entry.name;
      source.read_bytes = entry.read_bytes;
      source.max_messages = entry.max_messages;
      // A log of the service's own is shown unfiltered, because the system-log pattern would
      // reject all of its lines.
      source.log_regex = entry.own ? nullptr : &filter;
      auto [ok, errs] = _read_log(text, source);
      if (ok) ++read;
      errors.insert(errors.end(), errs.begin(), errs.end());
    }
    // Errors are reported only when not one file could be read; otherwise the errors of the
    // unreadable files are dropped.
    if (read == 0) {
      std::string message = "No log of \"" + service_expr + "\" could be read";
      for (const auto& e : errors) message += "; " + e.op + " \"" + e.path + "\": " + e.error;
      return {false, message + "."};
    }
    return {true, text};
  } catch (const std::exception& e) {
    return {false, "The system failed to read the logs of \"" + service_expr + "\": " + Exception::get_string(e)};
  }
}

}  // namespace Halyard::Services::Log
