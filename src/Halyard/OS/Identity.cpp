#include "Halyard/OS/Identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "Halyard/Debug.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/Sys/Fd.hpp"
#include "Halyard/Term/Visible.hpp"

namespace Halyard::OS {
namespace {

constexpr size_t OS_RELEASE_MAX_BYTES = 64 * 1024;
// Version fields are small decimal numbers; anything longer is not one.
constexpr size_t VERSION_FIELD_MAX_DIGITS = 9;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool is_version_number(std::string_view s) {
  return !s.empty() && s.size() <= VERSION_FIELD_MAX_DIGITS &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// os-release IDs are lower-case letters, digits, ".", "_" and "-".
bool is_distro_id(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

bool is_key(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The value as the shell would read it (os-release follows shell quoting):
// '...' literal, "..." with \", \\, \$ and \` escaped, a backslash outside
// quotes escaping the next character; the word ends at an unquoted blank. An
// unterminated quote runs to the end of the line.
std::string shell_unquote(std::string_view raw) {
  std::string out;
  enum { Plain, Single, Double } state = Plain;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (state == Single) {
      if (c == '\'') state = Plain;
      else out += c;
    } else if (state == Double) {
      if (c == '"') {
        state = Plain;
      } else if (c == '\\' && i + 1 < raw.size() &&
                 (raw[i + 1] == '"' || raw[i + 1] == '\\' || raw[i + 1] == '$' || raw[i + 1] == '`')) {
        out += raw[++i];
      } else {
        out += c;
      }
    } else if (is_blank(c)) {
      break;
    } else if (c == '\'') {
      state = Single;
    } else if (c == '"') {
      state = Double;
    } else if (c == '\\' && i + 1 < raw.size()) {
      out += raw[++i];
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> split(std::string_view s, char sep, size_t max_parts) {
  std::vector<std::string> out;
  while (out.size() + 1 < max_parts) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.emplace_back(s);
  return out;
}

// A version part, or empty when it is missing or not a number.
std::string part(const std::vector<std::string>& parts, size_t i) {
  return i < parts.size() && is_version_number(parts[i]) ? parts[i] : std::string();
}

std::string kernel_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return "linux";
  std::string name = u.sysname;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

bool exists_nofollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Seconds of the latest change to os-release: its modification or change time
// (packages install it with an old modification time), of the link and of
// the file it points to.
std::optional<time_t> os_release_newest_time() {
  struct stat st {}, lst {};
  bool have_target = ::stat(OS_RELEASE_FILE.c_str(), &st) == 0;
  bool have_link = ::lstat(OS_RELEASE_FILE.c_str(), &lst) == 0;
  if (!have_target && !have_link) return std::nullopt;
  time_t newest = 0;
  if (have_target) newest = std::max({newest, st.st_mtim.tv_sec, st.st_ctim.tv_sec});
  if (have_link) newest = std::max({newest, lst.st_mtim.tv_sec, lst.st_ctim.tv_sec});
  return newest;
}

std::optional<std::string> read_os_release() {
  // Followed on purpose: os-release is normally a link into /usr/lib, and /etc
  // is not a directory others can write to.
  Sys::UniqueFd fd(::open(OS_RELEASE_FILE.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno != ENOENT)
      Debug::log_warn("The system failed to open \"" + OS_RELEASE_FILE + "\": " + errno_text(errno));
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<unsigned long long>(st.st_size) > OS_RELEASE_MAX_BYTES) {
    Debug::log_warn("\"" + OS_RELEASE_FILE + "\" is not a regular file of at most " +
                    std::to_string(OS_RELEASE_MAX_BYTES) + " bytes.");
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Debug::log_warn("The system failed to read \"" + OS_RELEASE_FILE + "\": " + errno_text(errno));
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > OS_RELEASE_MAX_BYTES) return std::nullopt;
  }
  return text;
}

}  // namespace

OsRelease parse_os_release(std::string_view text, const std::string& source) {
  OsRelease r;
  bool have_id = false, have_version_id = false, have_version = false, have_id_like = false;
  size_t line_no = 0;
  while (!text.empty() && !(have_id && have_version_id && have_version && have_id_like)) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t first = 0;
    while (first < line.size() && is_blank(line[first])) ++first;
    if (first == line.size() || line[first] == '#') continue;

    size_t eq = line.find('=');
    std::string_view key = eq == std::string_view::npos ? line : line.substr(0, eq);
    while (!key.empty() && is_blank(key.back())) key.remove_suffix(1);
    key.remove_prefix(std::min(first, key.size()));
    if (eq == std::string_view::npos || !is_key(key)) {
      Debug::log_warn("Skipping the malformed line " + std::to_string(line_no) + " of \"" + source +
                      "\": " + Term::visible(line));
      continue;
    }
    std::string_view raw = line.substr(eq + 1);
    while (!raw.empty() && is_blank(raw.front())) raw.remove_prefix(1);
    // Only the first word of the unquoted value counts ("22.04 LTS" is 22.04).
    const std::string unquoted = shell_unquote(raw);
    std::string_view value = unquoted;
    size_t blank = 0;
    while (blank < value.size() && !is_blank(value[blank])) ++blank;
    value = value.substr(0, blank);

    if (key == "ID" && !have_id) {
      if (!is_distro_id(value)) {
        Debug::log_warn("Skipping line " + std::to_string(line_no) + " of \"" + source +
                        "\": the distribution identifier \"" + Term::visible(value) + "\" is not valid.");
        continue;
      }
      r.id = value;
      have_id = true;
    } else if (key == "VERSION_ID" && !have_version_id) {
      r.version_id = value;
      have_version_id = true;
    } else if (key == "VERSION" && !have_version) {
      r.version = value;
      have_version = true;
    } else if (key == "ID_LIKE" && !have_id_like) {
      // A list of identifiers: every word counts; one that could not be an
      // identifier is dropped.
      std::string_view rest = unquoted;
      while (!rest.empty()) {
        size_t end = 0;
        while (end < rest.size() && !is_blank(rest[end])) ++end;
        const std::string_view word = rest.substr(0, end);
        if (is_distro_id(word)) r.id_like += (r.id_like.empty() ? "" : " ") + std::string(word);
        rest.remove_prefix(end);
        while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
      }
      have_id_like = true;
    }
  }
  return r;
}

std::optional<Identity> identity_from_os_release(const OsRelease& r, bool cloudlinux) {
  if (r.id.empty()) return std::nullopt;
  Identity id;
  id.distro = cloudlinux ? "cloudlinux" : r.id;
  id.like = r.id_like;
  auto parts = split(r.version_id, '.', 4);
  id.major = part(parts, 0);
  id.minor = part(parts, 1);
  id.build = part(parts, 2);
  if (id.major.empty() || id.minor.empty() || id.build.empty()) {
    auto from_text = split(r.version, '.', 4);
    if (id.major.empty()) id.major = part(from_text, 0);
    if (id.minor.empty()) id.minor = from_text.size() > 1 ? part(from_text, 1) : "0";
    if (id.build.empty()) id.build = from_text.size() > 2 ? part(from_text, 2) : "0";
  }
  if (id.major.empty()) {
    // A testing or rolling release: served by its family's data, never an
    // error that stops every action.
    id.minor.clear();
    id.build.clear();
    return id;
  }
  if (id.minor.empty() || id.build.empty())
    throw Exception::create_raw(
        "Generic", "The operating system's identity is incomplete: distribution \"" + id.distro + "\", major \"" +
                       id.major + "\", minor \"" + id.minor + "\", build \"" + id.build + "\".");
  return id;
}

std::optional<Identity> read_identity_cache() {
  struct stat link_st {};
  if (::lstat(IDENTITY_CACHE_LINK.c_str(), &link_st) != 0 || !S_ISLNK(link_st.st_mode)) return std::nullopt;
  if (!exists_nofollow(CUSTOM_IDENTITY_LINK)) {
    // A link dated in the future (a clock stepped back) would look newer than
    // every later os-release: it proves nothing.
    auto newest = os_release_newest_time();
    if (!newest || link_st.st_mtim.tv_sec <= *newest || link_st.st_mtim.tv_sec > ::time(nullptr))
      return std::nullopt;
  }
  char buf[256];
  ssize_t n = ::readlink(IDENTITY_CACHE_LINK.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  auto f = split(std::string_view(buf, static_cast<size_t>(n)), '|', 6);
  if (f.size() != 5 || !is_key(f[0]) || !is_distro_id(f[1]) || !is_version_number(f[2]) ||
      !is_version_number(f[3]) || !is_version_number(f[4]))
    return std::nullopt;
  return Identity{f[0], f[1], f[2], f[3], f[4]};
}

bool write_identity_cache(const Identity& id) {
  const std::string& link = IDENTITY_CACHE_LINK;
  const size_t slash = link.rfind('/');
  if (slash == std::string::npos || slash == 0) {
    errno = EINVAL;
    return false;
  }
  const std::string dir = link.substr(0, slash);
  const size_t parent_slash = dir.rfind('/');
  for (const std::string& d : {parent_slash == std::string::npos || parent_slash == 0 ? std::string() : dir.substr(0, parent_slash), dir}) {
    if (d.empty()) continue;
    if (::mkdir(d.c_str(), 0711) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(d.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
  }
  const std::string target = id.kernel + "|" + id.distro + "|" + id.major + "|" + id.minor + "|" + id.build;
  const std::string tmp = link + ".new." + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return false;
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::string os_release_id_like() {
  auto text = read_os_release();
  return text ? parse_os_release(*text, OS_RELEASE_FILE).id_like : std::string();
}

std::optional<Identity> read_identity(std::string_view guard) {
  if (guard != IDENTITY_READER_GUARD)
    throw Exception::create("ProgrammingError",
                            {{"message", "the identity reader is only called when the OS instance is created"}});
  if (auto cached = read_identity_cache()) return cached;
  auto text = read_os_release();
  if (!text) return std::nullopt;
  auto id = identity_from_os_release(parse_os_release(*text, OS_RELEASE_FILE), exists_nofollow(CLOUDLINUX_MARKER));
  if (!id) return std::nullopt;
  id->kernel = kernel_name();
  // Not fatal (the next run reads os-release again), but a full or read-only
  // disk is worth a line in the log. The cache holds versions only: an
  // identity without one is read from os-release on each run.
  if (::geteuid() == 0 && id->has_version() && !write_identity_cache(*id)) {
    const int err = errno;
    Debug::log_warn("The identity cache \"" + IDENTITY_CACHE_LINK + "\" could not be written: " + errno_text(err));
  }
  return id;
}

}  // namespace Halyard::OS
