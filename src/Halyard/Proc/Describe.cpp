/*
 * Builds a one-line description of a process from PROC_PATH/PID. The stat file gives the short
 * name and the start ticks, the exe link gives the program, cmdline gives the command, and the
 * directory's owner gives the user. The start time is the boot time from PROC_PATH/stat plus ticks
 * divided by the clock rate. An unreadable or unparsable stat file, or a directory that vanishes,
 * yields nothing.
 */
#include "Halyard/Proc/Describe.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>

#include "Halyard/Proc/PID.hpp"
#include "Halyard/PsParser.hpp"
#include "Halyard/PsParser/ProcFiles.hpp"
#include "Halyard/PwUtils.hpp"
#include "Halyard/Term/Visible.hpp"
#include "Halyard/Time/Local.hpp"

namespace Halyard::Proc::Describe {
namespace {

using namespace PsParser::ProcFiles;

// Long enough for any real daemon's command line; a longer one is cut, so
// that one note stays one readable line.
constexpr size_t kCommandShown = 200;

std::optional<long long> boot_time() {
  std::string text;
  if (!read_path(PsParser::PROC_PATH + "/stat", text)) return std::nullopt;
  // The btime line is matched either at the very start or right after a newline, so text inside
  // another line cannot match.
  size_t at = text.starts_with("btime ") ? 0 : text.find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  // at is on "btime " or on the newline before it, so the blank after "btime" is always found, and
  // at moves to the first digit.
  at = text.find(' ', at + 1) + 1;
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), v);
  // Rejects text with no digits and boot times that are not positive.
  if (ec != std::errc() || end == text.data() + at || v <= 0) return std::nullopt;
  return v;
}

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<std::time_t> started_at(unsigned long long ticks) {
  const auto btime = boot_time();
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!btime || hz <= 0) return std::nullopt;
  // Integer division drops part seconds. For example, btime 1700000000 with 250000 ticks at 100 Hz
  // gives 1700002500.
  return static_cast<std::time_t>(*btime + static_cast<long long>(ticks / static_cast<unsigned long long>(hz)));
}

std::optional<Process> process(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string dir = PsParser::PROC_PATH + "/" + std::to_string(pid);
  std::string stat_text;
  Stat s;
  if (!read_path(dir + "/stat", stat_text) || !parse_stat(stat_text, s)) return std::nullopt;
  Process p;
  p.pid = pid;

  char buf[PATH_MAX];
  ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
  std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  static const std::string deleted = " (deleted)";
  if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
  // Kernel threads have no exe link, so the short name from stat stands in.
  p.program = Term::visible_line(exe.empty() ? std::string(s.short_name) : base_name(exe));

  std::string cmd_text;
  read_path(dir + "/cmdline", cmd_text);
  std::string joined;
  // cmdline holds NUL-separated arguments; they are joined with blanks. An empty one, as for
  // kernel threads or zombies, becomes "[short name]".
  for (const auto& w : split_nul(cmd_text)) joined += (joined.empty() ? "" : " ") + w;
  if (joined.empty()) joined = "[" + std::string(s.short_name) + "]";
  // Cut to 200 bytes plus an ellipsis.
  if (joined.size() > kCommandShown) joined = joined.substr(0, kCommandShown) + "…";
  p.command = Term::visible_line(joined);

  struct stat st {};
  // The directory's owner gives the account. If stat fails, the process has gone, and the whole
  // description is dropped.
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;  // gone meanwhile
  p.user = Term::visible_line(PwUtils::name_of_uid(st.st_uid).value_or(std::to_string(st.st_uid)));

  // A start field that is unparsable or negative leaves started empty instead of failing the
  // description.
  if (auto ticks = to_number(s.field(PROC_STAT_STARTTIME)); ticks && *ticks >= 0)
    p.started = started_at(static_cast<unsigned long long>(*ticks));
  return p;
}

std::string when(std::time_t t) { return Time::Local::localtime2timestamp(t); }

std::string one_line(const Process& p) {
  // Without a known start time this gives "PID 123 (sleep 600, user root)".
  std::string text = "PID " + std::to_string(p.pid) + " (" + p.command + ", user " + p.user;
  if (p.started) text += ", started " + when(*p.started);
  return text + ")";
}

}  // namespace Halyard::Proc::Describe
