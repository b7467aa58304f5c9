#include "Halyard/Proc/PidFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cctype>
#include <climits>
#include <cstdlib>

#include "Halyard/Proc/PID.hpp"
#include "Halyard/Proc/PidNumber.hpp"
#include "Halyard/PsParser.hpp"
#include "Halyard/PsParser/ProcFiles.hpp"
#include "Halyard/Regex.hpp"
#include "Halyard/Services/Command.hpp"
#include "Halyard/Term/Visible.hpp"

namespace Halyard::Proc::PidFile {
namespace {

using namespace PsParser::ProcFiles;

std::string base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Boot time in seconds since the epoch ("btime" of PROC_PATH/stat).
std::optional<long long> boot_time() {
  std::string text;
  if (!read_path(PsParser::PROC_PATH + "/stat", text)) return std::nullopt;
  size_t at = text.find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  at += 7;
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), v);
  if (ec != std::errc() || end == text.data() + at) return std::nullopt;
  return v;
}

std::string exe_of(pid_t pid) {
  char buf[PATH_MAX];
  const std::string link = PsParser::PROC_PATH + "/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  static const std::string deleted = " (deleted)";
  if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
  return exe;
}

std::string joined_words(const std::vector<std::string>& words) {
  std::string joined;
  for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
  return joined;
}

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Programs that run a script named by their first non-option argument.
bool is_interpreter(const std::string& name) {
  static const Regex re(R"(^(?:sh|bash|dash|ash|ksh|mksh|zsh|python|perl|ruby|php|node|nodejs|lua|tclsh|wish|awk|gawk)(?:[0-9][0-9.]*)?$)");
  return re.match(name);
}

bool pattern_matches(const std::string& pattern, const std::string& subject) {
  try {
    return Regex(pattern).match(subject);
  } catch (const std::exception&) {
    return false;  // a broken pattern recognises nothing
  }
}

}  // namespace

Content read(const std::string& path) {
  Content c;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    c.error = errno;
    return c;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    c.error = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    return c;
  }
  c.mtime = st.st_mtim;
  std::string text(4096, '\0');
  size_t used = 0;
  while (used < text.size()) {
    ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      c.error = errno;
      ::close(fd);
      return c;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(used);
  std::string_view line(text);
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  c.first_line = std::string(line);
  c.pid = parse_pid(line);
  if (c.pid) {
    if (auto group = thread_group_of(*c.pid); group && *group != *c.pid) {
      c.thread_of = group;
      c.pid.reset();
    }
  }
  return c;
}

std::optional<pid_t> thread_group_of(pid_t id) {
  std::string text;
  if (!read_path(PsParser::PROC_PATH + "/" + std::to_string(id) + "/status", text)) return std::nullopt;
  size_t at = text.starts_with("Tgid:") ? 0 : text.find("\nTgid:");
  if (at == std::string::npos) return std::nullopt;
  at = text.find(':', at) + 1;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  size_t end = text.find('\n', at);
  std::string_view digits(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
  pid_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size() || v <= 0) return std::nullopt;
  return v;
}

std::optional<unsigned long long> start_ticks(pid_t pid) {
  std::string text;
  Stat s;
  if (!read_path(PsParser::PROC_PATH + "/" + std::to_string(pid) + "/stat", text) || !parse_stat(text, s))
    return std::nullopt;
  auto ticks = to_number(s.field(PROC_STAT_STARTTIME));
  if (!ticks || *ticks < 0) return std::nullopt;
  return static_cast<unsigned long long>(*ticks);
}

std::vector<std::string> program_names(const std::string& exe, const std::string& short_name,
                                       const std::vector<std::string>& cmdline) {
  std::vector<std::string> names;
  if (!exe.empty()) names.push_back(base_name(exe));
  if (!short_name.empty()) names.push_back(short_name);
  if (cmdline.empty() || cmdline[0].empty()) return names;
  std::string first = cmdline[0].substr(0, cmdline[0].find(' '));
  if (first.size() > 1 && first.back() == ':') first.pop_back();
  first = base_name(first);
  if (!first.empty()) names.push_back(first);
  if (!is_interpreter(first)) return names;
  for (size_t i = 1; i < cmdline.size(); ++i) {
    const std::string& w = cmdline[i];
    if (w == "--") {
      if (i + 1 < cmdline.size() && !cmdline[i + 1].empty()) names.push_back(base_name(cmdline[i + 1]));
      break;
    }
    if (w == "-c" || w == "-e" || w == "-E") break;  // inline code, no script
    if (w == "-m") {
      if (i + 1 < cmdline.size() && !cmdline[i + 1].empty()) names.push_back(cmdline[i + 1]);
      break;
    }
    if (w.starts_with("-")) continue;
    if (!w.empty()) names.push_back(base_name(w));
    break;
  }
  return names;
}

bool names_service(const std::string& name, const std::string& word) {
  if (word.empty() || name.size() < word.size()) return false;
  const std::string n = lower(name), w = lower(word);
  for (size_t at = n.find(w); at != std::string::npos; at = n.find(w, at + 1)) {
    if (at > 0 && is_alnum(n[at - 1])) continue;
    size_t end = at + w.size();
    if (end < n.size() && n[end] == 'd') ++end;
    while (end < n.size() && std::isdigit(static_cast<unsigned char>(n[end]))) ++end;
    if (end == n.size() || !is_alnum(n[end])) return true;
  }
  return false;
}

std::string executable(pid_t pid) { return exe_of(pid); }

bool runs_service_program(const std::string& exe, const Identity& who) {
  if (exe.empty()) return false;
  if (who.pid_exe) return pattern_matches(*who.pid_exe, exe);
  if (who.binary && !who.binary->empty()) {
    if (exe == *who.binary) return true;
    char real[PATH_MAX];
    if (::realpath(who.binary->c_str(), real) && exe == real) return true;
  }
  const std::string name = base_name(exe);
  return std::find(who.doomed_names.begin(), who.doomed_names.end(), name) != who.doomed_names.end();
}

bool looks_like(const std::string& exe, const std::string& short_name, const std::vector<std::string>& cmdline,
                const Identity& who) {
  if (who.pid_exe && !exe.empty() && pattern_matches(*who.pid_exe, exe)) return true;

  const std::vector<std::string> names = program_names(exe, short_name, cmdline);
  auto named = [&](const std::string& n) { return !n.empty() && std::find(names.begin(), names.end(), n) != names.end(); };

  if (who.binary && !who.binary->empty()) {
    if (exe == *who.binary) return true;
    char real[PATH_MAX];
    if (::realpath(who.binary->c_str(), real) && exe == real) return true;
    if (named(base_name(*who.binary))) return true;
  }
  for (const auto& n : who.doomed_names)
    if (named(n)) return true;

  if (who.doomed_pattern && pattern_matches(*who.doomed_pattern, joined_words(cmdline))) return true;

  // The service word counts only as a program name: an argument that
  // mentions it (a file name, a log path) says nothing about what runs.
  for (const auto& n : names)
    if (names_service(n, who.service)) return true;
  return false;
}

Verdict judge(pid_t pid, const struct timespec& mtime, const Identity& who) {
  Verdict v;
  const std::string dir = PsParser::PROC_PATH + "/" + std::to_string(pid);
  std::string stat_text;
  Stat s;
  if (!read_path(dir + "/stat", stat_text) || !parse_stat(stat_text, s)) return v;
  v.running = true;

  std::string cmd_text;
  read_path(dir + "/cmdline", cmd_text);
  const std::vector<std::string> cmdline = split_nul(cmd_text);
  const std::string exe = exe_of(pid);
  const std::string joined = joined_words(cmdline);
  v.ignored = Services::Command::should_ignore_this_command(joined);
  // Anybody's text: shown on one line with its control characters visible.
  v.what_runs = Term::visible_line((exe.empty() ? "[" + std::string(s.short_name) + "]" : exe) +
                                   (joined.empty() ? "" : " (" + joined + ")"));

  // Started more than a second after the file was written?
  auto ticks = to_number(s.field(PROC_STAT_STARTTIME));
  if (ticks && *ticks >= 0) v.start_ticks = static_cast<unsigned long long>(*ticks);
  auto btime = boot_time();
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || *ticks < 0 || !btime || hz <= 0) return v;
  const long double started = static_cast<long double>(*btime) + static_cast<long double>(*ticks) / hz;
  const long double written = static_cast<long double>(mtime.tv_sec) + static_cast<long double>(mtime.tv_nsec) / 1e9L;
  if (started <= written + 1) return v;

  v.stale = !looks_like(exe, std::string(s.short_name), cmdline, who);
  return v;
}

}  // namespace Halyard::Proc::PidFile
