#include "Halyard/Proc/PidFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>

#include "Halyard/Proc/PidNumber.hpp"
#include "Halyard/PsParser.hpp"
#include "Halyard/PsParser/ProcFiles.hpp"
#include "Halyard/Regex.hpp"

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

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < text.size()) {
    size_t nul = text.find('\0', start);
    if (nul == std::string::npos) nul = text.size();
    words.emplace_back(text, start, nul - start);
    start = nul + 1;
  }
  return words;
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
  return c;
}

bool looks_like(const std::string& exe, const std::string& short_name, const std::vector<std::string>& cmdline,
                const Identity& who) {
  if (who.pid_exe && !exe.empty() && pattern_matches(*who.pid_exe, exe)) return true;

  // Program names the process goes by: its executable, its short name, and
  // the first two command words (an interpreter runs its script as the second).
  std::vector<std::string> names;
  if (!exe.empty()) names.push_back(base_name(exe));
  if (!short_name.empty()) names.push_back(short_name);
  for (size_t i = 0; i < cmdline.size() && i < 2; ++i)
    if (!cmdline[i].empty()) names.push_back(base_name(cmdline[i].substr(0, cmdline[i].find(' '))));
  auto named = [&](const std::string& n) { return !n.empty() && std::find(names.begin(), names.end(), n) != names.end(); };

  if (who.binary && !who.binary->empty()) {
    if (exe == *who.binary) return true;
    char real[PATH_MAX];
    if (::realpath(who.binary->c_str(), real) && exe == real) return true;
    if (named(base_name(*who.binary))) return true;
  }
  for (const auto& n : who.doomed_names)
    if (named(n)) return true;

  std::string joined;
  for (const auto& w : cmdline) joined += (joined.empty() ? "" : " ") + w;
  if (who.doomed_pattern && pattern_matches(*who.doomed_pattern, joined)) return true;

  if (!who.service.empty()) {
    const std::string word = lower(who.service);
    if (lower(base_name(exe)).find(word) != std::string::npos) return true;
    if (lower(joined).find(word) != std::string::npos) return true;
  }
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
  std::string joined;
  for (const auto& w : cmdline) joined += (joined.empty() ? "" : " ") + w;
  v.what_runs = (exe.empty() ? "[" + std::string(s.short_name) + "]" : exe) + (joined.empty() ? "" : " (" + joined + ")");

  // Started more than a second after the file was written?
  auto ticks = to_number(s.field(PROC_STAT_STARTTIME));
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
