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
#include "Halyard/PsParser/Script.hpp"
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

bool is_interpreter(const std::string& name) {
  static const Regex re("^(?:" + PsParser::get_known_interpreters_regex() + ")$");
  return re.match(name);
}

// The real and effective user of a process (the Uid line of
// PROC_PATH/PID/status). The owner of the /proc directory would not do: a
// process that changed its user is shown as root's.
std::optional<std::pair<uid_t, uid_t>> process_users(const std::string& dir) {
  std::string text;
  if (!read_path(dir + "/status", text)) return std::nullopt;
  size_t at = text.starts_with("Uid:") ? 0 : text.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  at = text.find(':', at) + 1;
  uid_t ids[2] = {0, 0};
  for (auto& id : ids) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), id);
    if (ec != std::errc() || end == text.data() + at) return std::nullopt;
    at = static_cast<size_t>(end - text.data());
  }
  return std::pair{ids[0], ids[1]};
}

long double seconds_of(const struct timespec& t) {
  return static_cast<long double>(t.tv_sec) + static_cast<long double>(t.tv_nsec) / 1e9L;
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
  c.owner = st.st_uid;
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

bool has_ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

bool runs(pid_t pid) {
  std::string text;
  Stat s;
  if (pid <= 0 || !read_path(PsParser::PROC_PATH + "/" + std::to_string(pid) + "/stat", text) || !parse_stat(text, s))
    return false;
  const std::string_view state = s.field(PROC_STAT_STATE);
  return !state.empty() && !has_ended(state.front());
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
  // Its script's name, when it runs a script file: python's module counts
  // as one; a positional word of `sh -s` or inline code names nothing.
  const std::vector<std::string_view> args(cmdline.begin() + 1, cmdline.end());
  const auto script = PsParser::script_word(first, args);
  if (script && !script->empty()) names.push_back(base_name(*script));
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

Verdict judge(pid_t pid, const Content& file, const Identity& who) {
  Verdict v;
  const std::string dir = PsParser::PROC_PATH + "/" + std::to_string(pid);
  std::string stat_text;
  Stat s;
  if (!read_path(dir + "/stat", stat_text) || !parse_stat(stat_text, s)) return v;
  // A process that has ended but is not yet reaped keeps its number and its
  // /proc entry; it runs nothing, so it is no service.
  if (s.field(PROC_STAT_STATE).empty() || has_ended(s.field(PROC_STAT_STATE).front())) return v;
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
  auto ticks = to_number(s.field(PROC_STAT_STARTTIME));
  if (ticks && *ticks >= 0) v.start_ticks = static_cast<unsigned long long>(*ticks);

  // A file that any user could have written proves something only about
  // that user's own processes.
  const auto users = process_users(dir);
  if (users) v.process_uid = users->first;
  if (file.owner != 0 && !(who.owner && file.owner == *who.owner) &&
      !(users && users->first == file.owner && users->second == file.owner)) {
    v.stale = true;
    v.foreign_owner = file.owner;
    return v;
  }

  // Started more than a second after the file was written? A file dated
  // after now (the clock was stepped back since) cannot tell: then only the
  // look of the process decides.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long double written = seconds_of(file.mtime);
  v.dated_ahead = written > seconds_of(now);
  if (!v.dated_ahead) {
    auto btime = boot_time();
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (!v.start_ticks || !btime || hz <= 0) return v;
    const long double started = static_cast<long double>(*btime) + static_cast<long double>(*v.start_ticks) / hz;
    if (started <= written + 1) return v;
  }

  v.stale = !looks_like(exe, std::string(s.short_name), cmdline, who);
  return v;
}

}  // namespace Halyard::Proc::PidFile
