#include "Halyard/Services/Log.hpp"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <deque>

#include "Halyard/Binaries.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/Global.hpp"
#include "Halyard/Regex.hpp"
#include "Halyard/RestartSrv/Systemd.hpp"
#include "Halyard/IO/Callback/Write.hpp"
#include "Halyard/SafeRun/Object.hpp"
#include "Halyard/Validate/Service.hpp"

namespace Halyard::Services::Log {

SystemdUnitCheck SYSTEMD_UNIT_CHECK = [](const std::string& service) {
  return RestartSrv::Systemd::has_service_via_systemd(service);
};

namespace {

bool contains_caseless(std::string_view haystack, std::string_view needle) {
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != haystack.end();
}

// Restores the last child status: reading a log must not hide the status of
// the command whose log it is.
class ChildStatusKeeper {
 public:
  ChildStatusKeeper() : saved_(Global::last_child_status()) {}
  ~ChildStatusKeeper() { Global::last_child_status() = saved_; }
  ChildStatusKeeper(const ChildStatusKeeper&) = delete;
  ChildStatusKeeper& operator=(const ChildStatusKeeper&) = delete;

 private:
  int saved_;
};

// Runs a systemd query whose standard output is what the service said. A
// systemd that does not answer must not hold the tool after its action.
std::pair<bool, std::string> bounded_query(const std::string& program, std::vector<std::string> args,
                                           const std::string& what, double timeout = STATUS_REPORT_TIMEOUT) {
  try {
    IO::Callback::Write discard([](std::string_view) {});
    SafeRun::Options o;
    o.program = program;
    o.args = std::move(args);
    o.stderr_ = SafeRun::Stream(&discard);
    o.timeout = timeout;
    SafeRun::Object run(std::move(o));
    if (run.timed_out()) {
      char limit[32];
      std::snprintf(limit, sizeof limit, "%g", timeout);
      return {false, "The " + what + " did not come within " + limit + " seconds."};
    }
    if (!run.child_pid()) return {false, "The system failed to run \"" + program + "\" for the " + what + "."};
    return {true, run.stdout()};
  } catch (const std::exception& e) {
    return {false, "The system failed to read the " + what + ": " + Exception::get_string(e)};
  }
}

// `line` (the start of a line of `size` bytes) cut to STARTUP_LOG_LINE_BYTES,
// on a character boundary, saying how much was left out.
std::string cut_line(std::string line, unsigned long long size) {
  if (size <= STARTUP_LOG_LINE_BYTES) return line;
  size_t end = std::min(line.size(), STARTUP_LOG_LINE_BYTES);
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  line.resize(end);
  return line + " [… " + std::to_string(size - end) + " more bytes of this line left out]";
}

// Keeps the last `lines` lines of a text that arrives in pieces, each cut to
// STARTUP_LOG_LINE_BYTES: what a unit wrote during a run may be long, and one
// line of it a megabyte.
class LineTail {
 public:
  explicit LineTail(size_t lines) : lines_(lines) {}
  void add(std::string_view chunk) {
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      const size_t room = STARTUP_LOG_LINE_BYTES + 4 > current_.size() ? STARTUP_LOG_LINE_BYTES + 4 - current_.size() : 0;
      current_.append(piece.substr(0, room));
      current_size_ += piece.size();
      if (nl == std::string_view::npos) return;
      end_line();
      chunk.remove_prefix(nl + 1);
    }
  }
  std::string text() {
    if (!current_.empty()) end_line();
    std::string out;
    for (const auto& line : kept_) out += line + "\n";
    return out;
  }

 private:
  void end_line() {
    kept_.push_back(cut_line(current_, current_size_));
    if (kept_.size() > lines_) kept_.pop_front();
    current_.clear();
    current_size_ = 0;
  }
  size_t lines_;
  std::deque<std::string> kept_;
  std::string current_;
  unsigned long long current_size_ = 0;
};

// Every line cut to STARTUP_LOG_LINE_BYTES, then only as many lines from the
// end as fit in STARTUP_LOG_READ_BYTES.
std::string bounded_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(cut_line(text.substr(pos, nl - pos), nl - pos));
    pos = nl + 1;
  }
  size_t total = 0, first = lines.size();
  while (first > 0 && total + lines[first - 1].size() + 1 <= STARTUP_LOG_READ_BYTES) total += lines[--first].size() + 1;
  std::string out = first > 0 ? "[Earlier output left out: only the last lines are shown.]\n" : "";
  for (size_t i = first; i < lines.size(); ++i) out += lines[i] + "\n";
  if (!text.empty() && text.back() != '\n' && !out.empty()) out.pop_back();
  return out;
}

// journalctl's argument that selects the lines of `service`'s unit written
// since the mark, or nothing when the unit was not marked.
std::optional<std::vector<std::string>> since_mark(const std::string& service) {
  const std::string unit = RestartSrv::Systemd::unit_name(service);
  const auto& marks = Global::journal_marks();
  const auto mark = marks.find(unit);
  if (mark == marks.end()) return std::nullopt;
  // The cursor is that of the unit's own last entry: --after-cursor skips
  // exactly it (with a unit filter and another unit's cursor, journalctl
  // skips the unit's first new line as well).
  std::vector<std::string> args{"--no-pager", "--quiet", "--output=short", "--unit=" + unit};
  if (!mark->second.empty()) args.push_back("--after-cursor=" + mark->second);
  return args;
}

// The last `lines` lines the unit of `service` wrote since its journal was
// marked, or nothing when it was not marked. The whole stretch is read (a
// cursor gives the first lines after it, not the last), but only the end is
// kept.
std::optional<std::pair<bool, std::string>> journal_since_mark(const std::string& service, size_t lines) {
  auto args = since_mark(service);
  if (!args) return std::nullopt;
  const std::string what = "journal of the service \"" + service + "\"";
  try {
    LineTail tail(lines);
    IO::Callback::Write keep([&tail](std::string_view chunk) { tail.add(chunk); });
    IO::Callback::Write discard([](std::string_view) {});
    SafeRun::Options o;
    o.program = JOURNALCTL_PROGRAM;
    o.args = std::move(*args);
    o.stdout_ = SafeRun::Stream(&keep);
    o.stderr_ = SafeRun::Stream(&discard);
    o.timeout = STATUS_REPORT_TIMEOUT;
    SafeRun::Object run(std::move(o));
    if (run.timed_out()) {
      char limit[32];
      std::snprintf(limit, sizeof limit, "%g", STATUS_REPORT_TIMEOUT);
      return std::make_pair(false, "The " + what + " did not come within " + limit + " seconds.");
    }
    if (!run.child_pid())
      return std::make_pair(false, "The system failed to run \"" + JOURNALCTL_PROGRAM + "\" for the " + what + ".");
    return std::make_pair(true, tail.text());
  } catch (const std::exception& e) {
    return std::make_pair(false, "The system failed to read the " + what + ": " + Exception::get_string(e));
  }
}

std::pair<bool, std::string> systemd_status_report(const std::string& service) {
  const std::string program = SYSTEMCTL_PROGRAM.empty() ? Binaries::path("systemctl") : SYSTEMCTL_PROGRAM;
  auto [ok, text] = bounded_query(program, {"status", "--", service},
                                  "status report of the service \"" + service + "\"");
  if (!ok) return {false, text};
  const std::optional<std::string> report = std::move(text);
  // The header block (unit, state, main process, ...) ends at the first
  // blank line; the journal lines after it are what the service said.
  static const Regex blank(R"(^\s*$)");
  size_t pos = 0;
  while (pos < report->size()) {
    size_t end = report->find('\n', pos);
    if (end == std::string::npos) end = report->size();
    const bool blank_line = blank.match(std::string_view(*report).substr(pos, end - pos));
    pos = end + 1;
    if (blank_line) return {true, pos < report->size() ? report->substr(pos) : std::string()};
  }
  return {true, ""};
}

std::string size_text(unsigned long long bytes) {
  if (bytes >= (1ULL << 30)) return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (1ULL << 20)) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1ULL << 10)) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Only the end of the file: a daemon that printed without end (or a log that
// is sparse and huge) must cost no more than the start-up log of any other.
std::pair<bool, std::string> startup_log_file(const std::string& service) {
  const std::string path = startup_log_path(service);
  const std::string missing = "The service \"" + service + "\" has no start-up log.";
  Tail tail = _read_tail(path, STARTUP_LOG_READ_BYTES);
  if (!tail.op.empty()) {
    if ((tail.op == "open" && tail.err == ENOENT) || (tail.op == "read" && tail.err == 0)) return {false, missing};
    if (tail.op == "open" && tail.err == 0) return {false, "The start-up log \"" + path + "\" is not a regular file."};
    if (tail.op == "open") return {false, "The system failed to open the start-up log \"" + path + "\": " + tail.error};
    return {false, "The system failed to read the start-up log of the service \"" + service + "\": " + tail.error};
  }
  if (!tail.cut) return {true, std::move(tail.block)};
  const size_t nl = tail.block.find('\n');
  tail.block.erase(0, nl == std::string::npos ? tail.block.size() : nl + 1);
  return {true, "[Earlier output left out: the start-up log holds " + size_text(tail.size) + "; only its end is shown.]\n" +
                    tail.block};
}

}  // namespace

std::string get_service_name_from_legacy_name(const std::string& service) {
  if (contains_caseless(service, "ftp")) return FTP_STARTUP_LOG_NAME;
  if (contains_caseless(service, "exim")) return "exim";
  if (service == LEGACY_DAEMON_NAME) return LEGACY_DAEMON_LOG_NAME;
  if (service == "imap" || service == "pop") return "dovecot";
  return service;
}

std::string startup_log_path(const std::string& service) {
  return STARTUP_LOG_DIR + "/" + get_service_name_from_legacy_name(service);
}

std::pair<bool, std::string> fetch_service_startup_log(const std::string& service, bool via_systemd,
                                                       bool sync_journal) {
  if (!Validate::Service::is_valid(service)) return {false, "The service name \"" + service + "\" is not valid."};
  ChildStatusKeeper keep_status;
  try {
    if (!via_systemd) via_systemd = SYSTEMD_UNIT_CHECK(service).has_value();
  } catch (const std::exception& e) {
    return {false, "The system failed to find out whether systemd runs the service \"" + service +
                       "\": " + Exception::get_string(e)};
  }
  // journald reads what services write before it answers a sync request;
  // what it says (or a failure to ask) changes nothing of what follows.
  if (via_systemd && sync_journal)
    (void)bounded_query(JOURNALCTL_PROGRAM, {"--sync"}, "journal of the service \"" + service + "\"",
                        JOURNAL_SYNC_TIMEOUT);
  // Under systemd the unit's journal keeps what the daemon said in earlier
  // runs too (a restart by hand an hour ago, the run that held the lock
  // before this one): only lines written since this run marked the unit's
  // journal are its start-up log. That covers every attempt of a unit that
  // systemd restarts after each failure, whose status report shows only the
  // newest, often empty. Without a mark, the status report's lines, which
  // systemd limits to the unit's latest activation.
  std::pair<bool, std::string> result;
  // Both are bounded as the start-up log file is: a daemon's line may be a
  // megabyte.
  if (auto marked = via_systemd ? journal_since_mark(service, JOURNAL_LINES) : std::nullopt) {
    result = std::move(*marked);
  } else if (via_systemd) {
    result = systemd_status_report(service);
    if (result.first) result.second = bounded_lines(result.second);
  } else {
    result = startup_log_file(service);
  }
  if (result.first) _decruft_log_for_service(service, result.second);
  return result;
}

void mark_journal(const std::string& service) {
  if (!Validate::Service::is_valid(service)) return;
  const std::string unit = RestartSrv::Systemd::unit_name(service);
  if (Global::journal_marks().count(unit)) return;
  ChildStatusKeeper keep_status;
  auto [ok, text] = bounded_query(JOURNALCTL_PROGRAM, {"--no-pager", "--lines=0", "--show-cursor", "--unit=" + unit},
                                  "journal of the service \"" + service + "\"", JOURNAL_MARK_TIMEOUT);
  if (!ok) return;
  static const Regex cursor_line(R"(^-- cursor: ([\x21-\x7e]+)$)", Regex::MULTILINE);
  static const Regex no_entries(R"(^-- No entries --$)", Regex::MULTILINE);
  if (auto m = cursor_line.search(text)) Global::journal_marks()[unit] = m->group(1);
  else if (no_entries.search(text)) Global::journal_marks()[unit] = "";
}

void _decruft_log_for_service(const std::string& service, std::string& text) {
  if (service != "httpd" || text.size() <= LOG_READ_BYTES) return;
  // Each pattern takes the line break before the warning, so that the line
  // goes away whole; the break put in front lets the first line match too.
  static const Regex patterns[] = {
      Regex(R"(\n[ \t]*Warning:[^\n]+)"),
      Regex(R"(\n\S+[ \t]*Warning:[^\n]+)"),
      Regex(R"(\n\[[^\]]+\] \[warn\] [^\n]+)"),
  };
  static const Regex leading_break(R"(^\n)");
  std::string work = "\n" + text;
  for (const Regex& re : patterns) work = re.replace_all(work, "");
  text = leading_break.replace(work, "");
}

}  // namespace Halyard::Services::Log
