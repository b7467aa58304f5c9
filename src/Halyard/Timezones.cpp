#include "Halyard/Timezones.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "Halyard/Exception.hpp"
#include "Halyard/FileUtils/Read.hpp"
#include "Halyard/Logger.hpp"
#include "Halyard/Regex.hpp"
#include "Halyard/SafeRun/Object.hpp"
#include "Halyard/Text/Split.hpp"

namespace Halyard::Timezones {
namespace {

std::optional<std::vector<std::string>>& kept_list() {
  static std::optional<std::vector<std::string>> list;
  return list;
}

void warn(const std::string& text) {
  try {
    if (report_warning) report_warning(text);
    else Logger::default_logger().warn(text);
  } catch (...) {
  }
}

/// A name that stays below ZONEINFO_DIR: relative, no "." or ".." part,
/// starting with a letter or digit, and only the characters zone names use.
bool plausible_zone_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.back() == '/') return false;
  // Never an option to the time service, never absolute.
  const char first = name.front();
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') || (first >= '0' && first <= '9')))
    return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '+' || c == '.' || c == '/';
    if (!ok) return false;
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string zone_path(const std::string& zone) { return ZONEINFO_DIR + "/" + zone; }

/// The open regular file at `path` (links followed only when `follow`), or -1.
int open_regular(const std::string& path, bool follow, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

/// Up to `n` bytes of `fd` from offset `at`, fewer only at the end of the
/// file; -1 on a read error.
ssize_t read_at(int fd, char* buf, size_t n, off_t at) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, at + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

/// Whether the files `a` and `b` hold the same bytes; false on a read error.
/// Compared directly: a zone file is a few kilobytes, and no digest is as
/// exact as the bytes themselves.
bool same_content(int a, int b) {
  char x[16384], y[16384];
  for (off_t at = 0;; at += static_cast<off_t>(sizeof x)) {
    const ssize_t n = read_at(a, x, sizeof x, at);
    const ssize_t m = read_at(b, y, sizeof y, at);
    if (n < 0 || n != m || std::memcmp(x, y, static_cast<size_t>(n)) != 0) return false;
    if (static_cast<size_t>(n) < sizeof x) return true;
  }
}

/// The first known zone whose file has the same content as the regular file
/// `fd`.
std::optional<std::string> zone_by_content(int fd, off_t size) {
  for (const auto& zone : gettimezones()) {
    if (!plausible_zone_name(zone)) continue;
    struct stat st {};
    int zfd = open_regular(zone_path(zone), true, st);
    if (zfd < 0) continue;
    // Files of another size cannot have the same content.
    const bool same = st.st_size == size && same_content(fd, zfd);
    ::close(zfd);
    if (same) return zone;
  }
  return std::nullopt;
}

/// Replaces `path` by a link to `target` in one step: the link is made under
/// a temporary name and renamed over it.
bool replace_link(const std::string& target, const std::string& path) {
  const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    warn("The system failed to link \"" + path + "\" to \"" + target + "\": " + errno_text(err));
    return false;
  }
  return true;
}

/// Writes `content` to `path` through a temporary file in the same directory
/// (fsync, rename), so that readers see the old or the new file only.
bool replace_file(const std::string& path, const std::string& content, mode_t mode, bool quiet) {
  const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  bool ok = fd >= 0;
  int err = errno;
  if (ok) {
    ::fchmod(fd, mode);
    size_t done = 0;
    while (ok && done < content.size()) {
      ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
      else err = errno;
    }
    if (ok && ::fsync(fd) != 0) ok = false, err = errno;
    if (::close(fd) != 0 && ok) ok = false, err = errno;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false, err = errno;
    if (!ok) ::unlink(tmp.c_str());
  }
  if (!ok && !quiet) warn("The system failed to write \"" + path + "\": " + errno_text(err));
  return ok;
}


/// The cache file's names when it is a fresh regular file whose every line
/// is a zone name.
std::optional<std::vector<std::string>> read_cache() {
  auto r = FileUtils::read_regular_file(ZONE_CACHE_FILE, 4 << 20);
  if (r.status == FileUtils::ReadResult::Missing) return std::nullopt;
  if (r.status == FileUtils::ReadResult::Failed) {
    warn("The zone list cache \"" + ZONE_CACHE_FILE + "\" could not be read: " + errno_text(r.err));
    return std::nullopt;
  }
  const time_t now = ::time(nullptr);
  // A time in the future cannot vouch for the file's age.
  if (r.mtime > now + 60 || now - r.mtime >= CACHE_LIFETIME) return std::nullopt;
  auto lines = Text::split(r.content, '\n');
  for (const auto& l : lines)
    if (!plausible_zone_name(l)) return std::nullopt;
  return lines;
}

std::vector<std::string> read_zone_table() {
  std::vector<std::string> zones;
  auto r = FileUtils::read_regular_file(ZONE_TABLE, 4 << 20);
  if (r.status != FileUtils::ReadResult::Ok) {
    warn("The zone table \"" + ZONE_TABLE + "\" could not be read: " +
         errno_text(r.status == FileUtils::ReadResult::Missing ? ENOENT : r.err));
    return zones;
  }
  // Country codes (several, comma-separated, in the newer table), then
  // coordinates, then the zone name.
  static const Regex line(R"( ^ [A-Z,]+ \s+ [-+][-+\d]+ \s+ (\S+) )", Regex::EXTENDED);
  for (const auto& l : Text::split(r.content, '\n')) {
    auto m = line.search(l);
    if (m && plausible_zone_name(m->group(1))) zones.push_back(m->group(1));
  }
  return zones;
}

/// Every file below ZONEINFO_DIR that starts with the zone-file marker.
std::vector<std::string> walk_zone_dir() {
  std::vector<std::string> zones;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(ZONEINFO_DIR, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string rel = fs::relative(it->path(), ZONEINFO_DIR, ec).string();
    if (ec || !plausible_zone_name(rel)) continue;
    struct stat st {};
    int fd = open_regular(it->path().string(), false, st);
    if (fd < 0) continue;
    std::string head(ZONE_FILE_MARKER.size(), '\0');
    ssize_t n = ::read(fd, head.data(), head.size());
    ::close(fd);
    if (n == static_cast<ssize_t>(head.size()) && head == ZONE_FILE_MARKER) zones.push_back(rel);
  }
  std::sort(zones.begin(), zones.end());
  return zones;
}

/// The time service's output; nothing when it could not run, failed or
/// outlived TIME_SERVICE_TIMEOUT (it is then killed) — the failure logged.
std::optional<std::string> run_time_service(std::vector<std::string> args) {
  if (::access(TIMEDATECTL.c_str(), X_OK) != 0) return std::nullopt;
  try {
    SafeRun::Options o;
    o.program = TIMEDATECTL;
    o.args = std::move(args);
    o.timeout = TIME_SERVICE_TIMEOUT;
    SafeRun::Object run(std::move(o));
    if (auto failure = run.to_exception()) {
      warn(failure->get_string());
      return std::nullopt;
    }
    return run.stdout();
  } catch (const std::exception& e) {
    warn(Exception::get_string(e));
    return std::nullopt;
  }
}

/// The zone the time service reports (`timedatectl show`), or nothing.
std::optional<std::string> time_service_zone() {
  auto out = run_time_service({"show"});
  if (!out) return std::nullopt;
  static const Regex key("^timezone=", Regex::CASELESS);
  static const Regex eq("=");
  for (const auto& l : Text::split(*out, '\n')) {
    if (!key.match(l)) continue;
    auto parts = eq.split(l);
    if (parts.size() < 2 || parts[1].empty()) return std::nullopt;
    return parts[1];
  }
  return std::nullopt;
}

struct Current {
  std::string zone;
  bool unmatched_file = false;  // a regular local-time file that matches no zone
};

Current current_zone() {
  Current c{DEFAULT_ZONE};
  struct stat st {};
  if (::lstat(LOCALTIME_FILE.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      char resolved[PATH_MAX];
      if (!::realpath(LOCALTIME_FILE.c_str(), resolved)) return c;
      std::string path = resolved;
      const std::string dir = ZONEINFO_DIR + "/";
      size_t at = path.rfind(dir);
      std::string zone = at == std::string::npos ? path : path.substr(at + dir.size());
      if (zone.starts_with("Etc/")) zone.erase(0, 4);
      if (!zone.empty()) c.zone = zone;
    } else if (S_ISREG(st.st_mode)) {
      struct stat fst {};
      int fd = open_regular(LOCALTIME_FILE, false, fst);
      if (fd < 0) return c;
      auto zone = zone_by_content(fd, fst.st_size);
      ::close(fd);
      if (zone) c.zone = *zone;
      else c.unmatched_file = true;
    }
    return c;
  }
  if (errno != ENOENT) return c;
  auto zone = time_service_zone();
  if (!zone) return c;
  c.zone = *zone;
  struct stat zst {};
  if (plausible_zone_name(*zone) && ::stat(zone_path(*zone).c_str(), &zst) == 0 && is_superuser()) {
    replace_link(zone_path(*zone), LOCALTIME_FILE);
    set(*zone);
  }
  return c;
}

std::string without_posix(std::string zone) {
  if (zone.starts_with("posix/")) zone.erase(0, 6);
  return zone;
}

bool set_by_sysconfig(const std::string& zone) {
  auto r = FileUtils::read_regular_file(CLOCK_FILE, 1 << 20);
  bool rewrite = true;
  std::vector<std::string> lines;
  if (r.status == FileUtils::ReadResult::Failed) {
    // Rewriting what could not be read would lose its other settings.
    warn("The clock configuration \"" + CLOCK_FILE + "\" could not be read; it is left as it is: " +
         errno_text(r.err));
    rewrite = false;
  } else if (r.status == FileUtils::ReadResult::Ok) {
    lines = Text::split(r.content, '\n');
  }
  bool ok = rewrite;  // a clock file left unchanged is not a success
  if (rewrite) {
    const std::string assignment = "ZONE=\"" + zone + "\"";
    bool found = false;
    for (auto& l : lines)
      if (l.starts_with("ZONE=")) l = assignment, found = true;
    if (!found) lines.push_back(assignment);
    std::string content;
    for (const auto& l : lines) content += l + "\n";
    ok = replace_file(CLOCK_FILE, content, 0644, false);
  }
  return replace_link(zone_path(zone), LOCALTIME_FILE) && ok;
}

}  // namespace

std::string get_current_timezone(bool noposix) {
  std::string zone = current_zone().zone;
  return noposix ? without_posix(zone) : zone;
}

std::string calculate_TZ_env() {
  Current c = current_zone();
  // glibc reads the zone from the named file when TZ starts with a colon.
  if (c.unmatched_file) return ":" + LOCALTIME_FILE;
  return without_posix(c.zone);
}

const std::vector<std::string>& gettimezones() {
  auto& kept = kept_list();
  if (kept) return *kept;
  auto list = read_cache();
  const bool from_cache = list && std::find(list->begin(), list->end(), DEFAULT_ZONE) != list->end();
  if (!from_cache) {
    list = read_zone_table();
    if (list->empty()) list = walk_zone_dir();
    if (std::find(list->begin(), list->end(), DEFAULT_ZONE) == list->end()) list->push_back(DEFAULT_ZONE);
    if (is_superuser()) {
      std::string content;
      for (const auto& z : *list) content += z + "\n";
      // Not fatal (the list is made again next time), but said in the log.
      replace_file(ZONE_CACHE_FILE, content, 0644, false);
    }
  }
  kept = std::move(list);
  return *kept;
}

bool is_valid(const std::string& zone) {
  const auto& list = gettimezones();
  return std::find(list.begin(), list.end(), zone) != list.end();
}

bool set(const std::string& zone) {
  if (!plausible_zone_name(zone) || !is_valid(zone)) return false;
  const std::string method = setup_tz_method ? setup_tz_method() : std::string();
  if (method == "timedatectl") {
    return run_time_service({"set-timezone", "--", zone}).has_value();
  }
  if (method == "sysconfig") return set_by_sysconfig(zone);
  Logger::default_logger().die("The time zone cannot be set by the unknown method \"" + method + "\".");
}

void clear_cache() { kept_list().reset(); }

}  // namespace Halyard::Timezones
