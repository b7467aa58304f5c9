#include "Halyard/Services/Log.hpp"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>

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
  // runs too (a restart by hand an hour ago): only lines written since this
  // run began are its start-up log. Without a known start, the status
  // report's lines.
  std::pair<bool, std::string> result;
  if (auto since = Global::run_started(); via_systemd && since)
    result = bounded_query(JOURNALCTL_PROGRAM,
                           {"--no-pager", "--quiet", "--output=short", "--lines=" + std::to_string(JOURNAL_LINES),
                            "--since=@" + std::to_string(*since), "--unit=" + RestartSrv::Systemd::unit_name(service)},
                           "journal of the service \"" + service + "\"");
  else
    result = via_systemd ? systemd_status_report(service) : startup_log_file(service);
  // A unit that systemd restarts after each failure shows only the lines of
  // its newest attempt, often none: the daemon's error (a broken
  // configuration) is then read from the unit's journal since the run began.
  if (via_systemd && result.first && result.second.empty()) {
    RestartSrv::Systemd::UnitProperties state;
    try {
      state = RestartSrv::Systemd::get_unit_properties(service, {"ActiveState", "SubState"});
    } catch (const std::exception&) {
      // systemd did not answer: the journal is not searched.
    }
    const bool failing = state["ActiveState"] == "failed" || state["SubState"] == "auto-restart";
    if (auto since = Global::run_started(); since && failing) {
      auto [ok, lines] = bounded_query(JOURNALCTL_PROGRAM,
                                       {"--no-pager", "--quiet", "--output=short", "--lines=20",
                                        "--since=@" + std::to_string(*since),
                                        "--unit=" + RestartSrv::Systemd::unit_name(service)},
                                       "journal of the service \"" + service + "\"");
      if (ok) result.second = std::move(lines);
    }
  }
  if (result.first) _decruft_log_for_service(service, result.second);
  return result;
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
