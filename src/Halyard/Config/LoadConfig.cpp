#include "Halyard/Config/LoadConfig.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <thread>

#include "Halyard/Exception.hpp"
#include "Halyard/Logger.hpp"

namespace Halyard::Config::LoadConfig {
namespace {

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

bool is_comment(std::string_view line) {
  size_t first = line.find_first_not_of(" \t");
  return first == std::string_view::npos || line[first] == '#';
}

// The key and value of a setting line; nullopt for anything else.
std::optional<std::pair<std::string_view, std::string_view>> setting(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
  if (!valid_key(key) || !valid_value(value)) return std::nullopt;
  return std::pair{key, value};
}

// Calls fn(number, line, raw) for each line of `text`: `line` without its
// line end (LF or CR LF: a file edited elsewhere must not gain a CR in every
// value), `raw` without the LF only.
template <typename Fn>
void for_each_line(std::string_view text, Fn fn) {
  size_t number = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    const std::string_view raw = text.substr(0, nl);
    std::string_view line = raw;
    // CR LF ends a line, and so does a CR ending the text (a CR LF file whose
    // last line feed is missing): a value never ends in CR.
    if (line.ends_with('\r')) line.remove_suffix(1);
    fn(++number, line, raw);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
}

Sys::UniqueFd take_lock(const std::string& lock_path, bool exclusive, std::string& error) {
  Sys::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) {
    error = errno_text(errno);
    return {};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    error = errno_text(errno);
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(LOCK_TIMEOUT_SECONDS);
  for (bool told = false;; told = true) {
    if (::flock(fd.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      error = errno_text(errno);
      return {};
    }
    // A silent wait of a minute looks like a hung run.
    if (!told)
      Logger::default_logger().info("The configuration lock \"" + lock_path +
                                    "\" is held by another process; waiting up to " +
                                    std::to_string(LOCK_TIMEOUT_SECONDS) + " seconds for it.");
    if (std::chrono::steady_clock::now() >= deadline) {
      error = "still held by another process after " + std::to_string(LOCK_TIMEOUT_SECONDS) + " seconds";
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

bool valid_key(std::string_view key) { return !key.empty() && std::all_of(key.begin(), key.end(), key_char); }

bool valid_value(std::string_view value) {
  return value.find('\n') == std::string_view::npos && value.find('\0') == std::string_view::npos &&
         !value.ends_with('\r');
}

ConfigMap parse(std::string_view text, const std::string& path) {
  ConfigMap out;
  for_each_line(text, [&](size_t number, std::string_view line, std::string_view) {
    if (is_comment(line)) return;
    auto kv = setting(line);
    if (!kv) {
      Logger::default_logger().warn("Skipped the malformed line " + std::to_string(number) +
                                    " of the configuration file \"" + path + "\" (expected key=value).");
      return;
    }
    out.insert_or_assign(std::string(kv->first), std::string(kv->second));
  });
  return out;
}

std::string render(std::string_view text, const ConfigMap& data) {
  // The line that counts for each key: the last one.
  std::map<std::string, size_t, std::less<>> last;
  for_each_line(text, [&](size_t number, std::string_view line, std::string_view) {
    if (auto kv = is_comment(line) ? std::nullopt : setting(line)) last.insert_or_assign(std::string(kv->first), number);
  });
  std::string out;
  for_each_line(text, [&](size_t number, std::string_view line, std::string_view raw) {
    auto kv = is_comment(line) ? std::nullopt : setting(line);
    auto it = kv ? data.find(std::string(kv->first)) : data.end();
    // Byte for byte unless the setting's value changed: an earlier line of
    // the same key ("maxmem=16384" before "maxmem=bogus") is the
    // administrator's and stays as written, and a kept line keeps its CR
    // (without it, a malformed line could turn into a setting on the next
    // read).
    if (it == data.end() || last.at(it->first) != number || it->second == kv->second) out.append(raw);
    else out.append(it->first).append("=").append(it->second);
    out.push_back('\n');
  });
  for (const auto& [key, value] : data)
    if (!last.count(key)) out.append(key).append("=").append(value).push_back('\n');
  return out;
}

Loaded loadConfig(const std::string& path, const std::string& lock_path, const Options& options) {
  Loaded r;
  if (options.lock) r.lock = take_lock(lock_path, options.rw, r.lock_error);

  auto fail = [&r](int err, std::string text) {
    r.err = err;
    r.error = std::move(text);
    return std::move(r);
  };
  Sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return fail(errno, errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno, errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(EINVAL, "not a regular file");
  if (static_cast<unsigned long long>(st.st_size) > MAX_FILE_BYTES)
    return fail(EFBIG, "larger than " + std::to_string(MAX_FILE_BYTES) + " bytes");
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno, errno_text(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > MAX_FILE_BYTES) return fail(EFBIG, "larger than " + std::to_string(MAX_FILE_BYTES) + " bytes");
  }
  r.data = parse(text, path);
  r.text = std::move(text);
  r.mtime = st.st_mtim;
  r.dev = st.st_dev;
  r.ino = st.st_ino;
  r.fh = std::move(fd);
  return r;
}

void safeclose(Sys::UniqueFd& fh, Sys::UniqueFd& lock, const std::function<void()>& before_unlock) {
  if (before_unlock) {
    try {
      before_unlock();
    } catch (const std::exception& e) {
      Logger::default_logger().warn(Exception::get_string(e));
    }
  }
  fh.reset();
  if (lock) ::flock(lock.get(), LOCK_UN);
  lock.reset();
}

}  // namespace Halyard::Config::LoadConfig
