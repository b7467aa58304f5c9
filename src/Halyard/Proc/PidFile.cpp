#include "Halyard/Proc/PidFile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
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
#include "Halyard/PwUtils.hpp"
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

// The /proc directory of a thread of process `pid` other than its main one
// that has not ended; nothing when there is none. Its exe and cmdline are the
// process's: the main thread's are empty once it has ended.
std::optional<std::string> live_thread_dir(pid_t pid) {
  const std::string tasks = PsParser::PROC_PATH + "/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> found;
  while (const struct dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    pid_t tid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), tid);
    if (ec != std::errc() || end != name.data() + name.size() || tid == pid) continue;
    const std::string dir = tasks + "/" + std::string(name);
    std::string text;
    Stat s;
    if (!read_path(dir + "/stat", text) || !parse_stat(text, s)) continue;
    const std::string_view state = s.field(PROC_STAT_STATE);
    if (state.empty() || has_ended(state.front())) continue;
    found = dir;
    break;
  }
  ::closedir(d);
  return found;
}

std::string exe_at(const std::string& dir) {
  char buf[PATH_MAX];
  const std::string link = dir + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  static const std::string deleted = " (deleted)";
  if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
  return exe;
}

std::string exe_of(pid_t pid) {
  std::string exe = exe_at(PsParser::PROC_PATH + "/" + std::to_string(pid));
  if (exe.empty()) {
    if (auto live = live_thread_dir(pid)) exe = exe_at(*live);
  }
  return exe;
}

std::string user_name(uid_t uid) {
  auto name = PwUtils::name_of_uid(uid);
  return name ? *name : std::to_string(uid);
}

// The group's name, when the database has it.
std::optional<std::string> group_name(gid_t gid) {
  std::vector<char> buf(16384);
  struct group g {}, *found = nullptr;
  if (::getgrgid_r(gid, &g, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return std::string(found->gr_name);
}

// The user whose own group `gid` is: the group bears the user's name, is the
// user's primary group and lists no other member (Debian gives each system
// user such a group: bind, mysql, Debian-exim).
std::optional<uid_t> own_group_user(gid_t gid) {
  std::vector<char> gbuf(16384), pbuf(16384);
  struct group g {}, *gf = nullptr;
  if (::getgrgid_r(gid, &g, gbuf.data(), gbuf.size(), &gf) != 0 || !gf) return std::nullopt;
  const std::string name = gf->gr_name;
  for (char** m = gf->gr_mem; m && *m; ++m)
    if (name != *m) return std::nullopt;
  struct passwd p {}, *pf = nullptr;
  if (::getpwnam_r(name.c_str(), &p, pbuf.data(), pbuf.size(), &pf) != 0 || !pf || pf->pw_gid != gid)
    return std::nullopt;
  return pf->pw_uid;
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
  {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat dst {};
    const bool dir_known = ::stat(dir.c_str(), &dst) == 0 && S_ISDIR(dst.st_mode);
    c.writers = writers_of(st, dir_known ? &dst : nullptr, dir);
  }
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

Content::Writers writers_of(const struct stat& file, const struct stat* dir, const std::string& dir_path) {
  std::vector<std::pair<uid_t, std::string>> users;  // each with what gives it access
  std::string many;
  auto user = [&](uid_t uid, std::string why) {
    if (uid == 0) return;
    for (const auto& u : users)
      if (u.first == uid) return;
    users.emplace_back(uid, std::move(why));
  };
  auto everyone = [&](const std::string& what) {
    if (many.empty()) many = what + " is writable by every user";
  };
  auto group = [&](gid_t gid, const std::string& what) {
    if (gid == 0) return;
    const std::string why = what + " is writable by the group " + group_name(gid).value_or(std::to_string(gid));
    if (auto u = own_group_user(gid)) {
      user(*u, why);
    } else if (many.empty()) {
      many = why;
    }
  };
  user(file.st_uid, "it is owned by " + user_name(file.st_uid));
  if (file.st_mode & S_IWOTH) everyone("it");
  if (file.st_mode & S_IWGRP) group(file.st_gid, "it");
  const std::string in_dir = "its directory " + dir_path;
  if (!dir) {
    if (many.empty()) many = in_dir + " cannot be examined";
  } else {
    user(dir->st_uid, in_dir + " is owned by " + user_name(dir->st_uid));
    // In a directory with the sticky bit only the file's owner (and the
    // directory's) can remove or rename the file.
    if (!(dir->st_mode & S_ISVTX)) {
      if (dir->st_mode & S_IWOTH) everyone(in_dir);
      if (dir->st_mode & S_IWGRP) group(dir->st_gid, in_dir);
    }
  }
  if (many.empty() && users.size() > 1) many = users[0].second + " and " + users[1].second;
  Content::Writers w;
  if (!many.empty()) {
    w.many = true;
    w.why = many;
  } else if (!users.empty()) {
    w.user = users.front().first;
    w.why = users.front().second;
  }
  return w;
}

bool has_ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

bool runs(pid_t pid) {
  std::string text;
  Stat s;
  if (pid <= 0 || !read_path(PsParser::PROC_PATH + "/" + std::to_string(pid) + "/stat", text) || !parse_stat(text, s))
    return false;
  const std::string_view state = s.field(PROC_STAT_STATE);
  if (state.empty()) return false;
  // The process has ended only when all its threads have.
  return !has_ended(state.front()) || live_thread_dir(pid).has_value();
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

bool names_program(const Identity& who) {
  return who.pid_exe || (who.binary && !who.binary->empty()) || !who.doomed_names.empty();
}

namespace {

// Whether a process of these users (real, effective) may be taken for the
// service by its names: each is root or the service's owner. Others can call
// their process anything, but not run it as root or as that owner.
bool may_go_by_name(const std::optional<std::pair<uid_t, uid_t>>& users, const Identity& who) {
  if (!users) return false;
  auto trusted = [&](uid_t u) { return u == 0 || (who.owner && u == *who.owner); };
  return trusted(users->first) && trusted(users->second);
}

// The look-alike test of the stale rule (see judge).
bool looks_like_service(const std::string& exe, const std::string& short_name, const std::vector<std::string>& cmdline,
                        const std::optional<std::pair<uid_t, uid_t>>& users, const Identity& who) {
  if (names_program(who)) return runs_service_program(exe, who);
  return may_go_by_name(users, who) && looks_like(exe, short_name, cmdline, who);
}

}  // namespace

Verdict judge(pid_t pid, const Content& file, const Identity& who) {
  Verdict v;
  const std::string dir = PsParser::PROC_PATH + "/" + std::to_string(pid);
  std::string stat_text;
  Stat s;
  if (!read_path(dir + "/stat", stat_text) || !parse_stat(stat_text, s)) return v;
  // A process that has ended but is not yet reaped keeps its number and its
  // /proc entry; it runs nothing, so it is no service. One whose main thread
  // alone has ended runs on in its other threads, which show its command
  // line and executable.
  if (s.field(PROC_STAT_STATE).empty()) return v;
  std::string live = dir;
  if (has_ended(s.field(PROC_STAT_STATE).front())) {
    auto thread = live_thread_dir(pid);
    if (!thread) return v;
    live = *thread;
  }
  v.running = true;

  std::string cmd_text;
  read_path(live + "/cmdline", cmd_text);
  const std::vector<std::string> cmdline = split_nul(cmd_text);
  const std::string exe = exe_at(live);
  const std::string joined = joined_words(cmdline);
  v.ignored = Services::Command::should_ignore_this_command(joined);
  // Anybody's text: shown on one line with its control characters visible.
  v.what_runs = Term::visible_line((exe.empty() ? "[" + std::string(s.short_name) + "]" : exe) +
                                   (joined.empty() ? "" : " (" + joined + ")"));
  auto ticks = to_number(s.field(PROC_STAT_STARTTIME));
  if (ticks && *ticks >= 0) v.start_ticks = static_cast<unsigned long long>(*ticks);

  // A file that a user other than root can write or replace proves
  // something only about that user's own processes: the user could have
  // named any process in it. The service's processowner is no exception (a
  // daemon that runs as that user is that user's process; the packaged ones
  // run as their user, or, like exim, write the file as root into their
  // user's directory). One root process may be named there too: the
  // service's own program, told by its executable, which the user can point
  // to but not start as root. Exim writes its file while it still runs as
  // root and changes to its user a moment later; taking it for a stranger
  // then had its own port's holder ended as a foreign one.
  const auto users = process_users(dir);
  if (users) v.process_uid = users->first;
  const auto& w = file.writers;
  auto believed_for = [&](uid_t writer) {
    if (!users) return false;
    if (users->first == writer && users->second == writer) return true;
    return users->first == 0 && users->second == 0 && names_program(who) && runs_service_program(exe, who);
  };
  if (w.many || (w.user && !believed_for(*w.user))) {
    v.stale = true;
    v.foreign_writers = w;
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

  v.stale = !looks_like_service(exe, std::string(s.short_name), cmdline, users, who);
  return v;
}

}  // namespace Halyard::Proc::PidFile
