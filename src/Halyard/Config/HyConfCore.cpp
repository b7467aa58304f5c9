#include "Halyard/Config/HyConfCore.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "Halyard/ConfigFiles.hpp"
#include "Halyard/Debug.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/Logger.hpp"
#include "Halyard/Sys/Fd.hpp"

namespace Halyard::Config::HyConfCore {
namespace {

struct Owner {
  mode_t mode = 0644;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Set by replace_file when `may_replace` said no; errno is then ECANCELED.
constexpr int GAVE_UP = ECANCELED;

// Replaces `target` by a file holding `content`: a temporary file in the
// same directory, written and synced, then renamed over it, so readers see
// the old or the new file whole. `mtime`, when given, is stamped on the new
// file. `may_replace`, when given, is asked last, just before the rename; a
// false answer leaves `target` alone (errno GAVE_UP). Answers the new file's
// status, or nullopt with errno set.
std::optional<struct stat> replace_file(const std::string& target, const std::string& content, const Owner& owner,
                                        const std::optional<timespec>& mtime,
                                        const std::function<bool()>& may_replace = {}) {
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp = dir + "/." + base + ".tmp-XXXXXX";
  // mkostemp makes a new name and never opens an existing one, so a planted
  // link is not followed.
  Sys::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto fail = [&tmp] {
    int err = errno;
    ::unlink(tmp.c_str());
    errno = err;
    return std::nullopt;
  };
  if (::fchmod(fd.get(), owner.mode) != 0) return fail();
  if (::geteuid() == 0 && ::fchown(fd.get(), owner.uid, owner.gid) != 0) return fail();
  if (int err = Sys::write_all(fd.get(), content); err != 0) {
    errno = err;
    return fail();
  }
  if (mtime) {
    timespec times[2] = {{0, UTIME_NOW}, *mtime};
    if (::futimens(fd.get(), times) != 0) return fail();
  }
  if (::fsync(fd.get()) != 0) return fail();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail();
  if (int err = fd.reset(); err != 0) {
    errno = err;
    return fail();
  }
  if (may_replace && !may_replace()) {
    errno = GAVE_UP;
    return fail();
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail();
  // The rename itself is durable once the directory is synced.
  Sys::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) ::fsync(d.get());
  return st;
}

// Whether `path` is still the file `g` read or last saved: the same inode,
// modified at the same nanosecond. The lock binds only this tool's writers;
// an administrator's `mv halyard.conf.new halyard.conf` or an editor's write
// does not take it. Without a file read, `path` must still be absent.
bool unchanged_since_read(const HyConfGuard& g) {
  struct stat st {};
  if (::lstat(g.path.c_str(), &st) != 0) return errno == ENOENT && g.dev == 0 && g.ino == 0;
  return S_ISREG(st.st_mode) && st.st_dev == g.dev && st.st_ino == g.ino && st.st_mtim.tv_sec == g.mtime.tv_sec &&
         st.st_mtim.tv_nsec == g.mtime.tv_nsec;
}

}  // namespace

ConfigMap defaults() {
  ConfigMap out = DEFAULTS;
  const std::string& file = ConfigFiles::halyard_config_defaults_file;
  auto loaded = LoadConfig::loadConfig(file, "", {});
  if (loaded.data) {
    for (auto& [key, value] : *loaded.data) out.insert_or_assign(key, value);
  } else if (loaded.err != ENOENT) {
    Logger::default_logger().warn("The system failed to read the configuration defaults \"" + file +
                                  "\": " + loaded.error);
  }
  return out;
}

bool set(HyConfGuard& g, const std::string& key, const std::string& value) {
  if (!LoadConfig::valid_key(key) || !LoadConfig::valid_value(value)) return false;
  if (!g.data) g.data = std::make_shared<ConfigMap>();
  auto [it, added] = g.data->try_emplace(key, value);
  if (!added && it->second == value) return true;
  it->second = value;
  g.changed = true;
  return true;
}

void find_missing_keys(HyConfGuard& g) {
  if (!g.data) return;
  for (const auto& [key, value] : defaults()) {
    if (g.data->count(key)) continue;
    if (set(g, key, value)) g.missing[key] = value;
  }
}

bool values_are_valid(const ConfigMap& conf) {
  for (const auto& [key, rule] : RULES) {
    auto it = conf.find(key);
    if (it != conf.end() && !rule.valid(it->second)) return false;
  }
  return true;
}

void validate_keys(HyConfGuard& g) {
  if (!g.data) return;
  // A value that breaks its rule stays in the data and in the file: a save
  // never replaces what the administrator wrote by a value the tool chose
  // ("8192.0" is a typo of 8192, not a wish for the smallest limit). The
  // setting's reader warns and uses its default for the run.
  for (const auto& [key, rule] : RULES) {
    auto it = g.data->find(key);
    if (it != g.data->end() && !rule.valid(it->second))
      Debug::log_debug("The setting \"" + key + "\" in \"" + g.path + "\" has the invalid value \"" + it->second +
                       "\"; the file keeps it.");
  }
}

void notify_and_save_if_changed(HyConfGuard& g) {
  if (!g.changed) return;
  if (g.is_missing) notify_missing_file(g);
  if (!g.is_locked || !g.rw) {
    // Nothing may claim a save that did not happen.
    std::string list;
    for (const auto& [key, value] : g.missing) list += (list.empty() ? "" : ", ") + key + "=" + value;
    Logger::default_logger().warn(
        "The configuration file \"" + g.path + "\" was not saved: " +
        (g.is_locked ? std::string("it was loaded for reading only")
                     : "its lock is held by another process or could not be taken") +
        ". Its missing settings" + (list.empty() ? "" : " (" + list + ")") + " apply to this run only.");
    return;
  }
  log_missing_values(g);
  save(g);
}

void log_missing_values(HyConfGuard& g) {
  if (g.missing.empty()) return;
  std::string list;
  for (const auto& [key, value] : g.missing) list += (list.empty() ? "" : ", ") + key + "=" + value;
  Logger::default_logger().info("Default values were added to the configuration file \"" + g.path + "\": " + list +
                                ".");
}

void notify_missing_file(HyConfGuard& g) {
  Logger::default_logger().info("The configuration file \"" + g.path + "\" did not exist; it was created.");
}

bool save(HyConfGuard& g) {
  if (!g.data) return false;
  if (!g.is_locked || !g.rw) {
    Logger::default_logger().warn("The configuration file \"" + g.path + "\" was not saved: its lock is not held.");
    return false;
  }
  Owner owner;
  struct stat st {};
  if (g.fh && ::fstat(g.fh.get(), &st) == 0) owner = {static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
  std::string content = LoadConfig::render(g.text, *g.data);
  auto saved = replace_file(g.path, content, owner, std::nullopt, [&g] { return unchanged_since_read(g); });
  if (!saved) {
    // Taken first: making the logger may change errno.
    const int err = errno;
    if (err == GAVE_UP) {
      Logger::default_logger().warn("The configuration file \"" + g.path +
                                    "\" changed after it was read; it was not saved, and the new file is kept. " +
                                    "Its missing settings apply to this run only.");
      // The data no longer describes the file: nothing may save it later,
      // nor vouch for it in a cache.
      g.outdated = true;
      g.changed = false;
      g.missing.clear();
      return false;
    }
    Logger::default_logger().warn("The system failed to save the configuration file \"" + g.path +
                                  "\": " + errno_text(err));
    return false;
  }
  g.text = std::move(content);
  g.mtime = saved->st_mtim;
  g.dev = saved->st_dev;
  g.ino = saved->st_ino;
  g.changed = false;
  g.missing.clear();
  return true;
}

void abort(HyConfGuard& g) {
  g.changed = false;
  g.missing.clear();
  if (g.pid != ::getpid() || !g.is_locked) return;
  LoadConfig::safeclose(g.fh, g.lock);
  g.is_locked = false;
}

bool _update_cache(HyConfGuard& g) {
  if (!g.data) return false;
  const std::string& cache_path = ConfigFiles::halyard_config_cache_file;
  if (g.outdated) {
    Debug::log_debug("A save of the configuration file \"" + g.path +
                     "\" gave up: the file was replaced after it was read; its cache is not written.");
    return false;
  }
  // Only for the very file read or saved: an administrator's file put in
  // place meanwhile may carry the same modification time.
  const std::optional<CacheSource> source = CacheSource::of(g.path);
  if (!source || !(*source == CacheSource{g.dev, g.ino, g.mtime})) {
    Debug::log_debug("The configuration file \"" + g.path + "\" changed since it was read; its cache is not written.");
    return false;
  }
  const time_t main_second = source->mtime.tv_sec;
  // Times are whole seconds: a cache stamped now would still vouch for an
  // edit later in the main file's second. A later load writes it.
  if (main_second >= ::time(nullptr)) {
    Debug::log_debug("The configuration file \"" + g.path +
                     "\" was written this second; its cache is written by a later load.");
    return false;
  }
  if (g.cache && *g.cache == *g.data && g.cache_source == source && HyConfGuard::_cache_is_valid(main_second, 0))
    return true;
  std::string json;
  try {
    nlohmann::json doc(*g.data);
    doc[CacheSource::DEV_KEY] = static_cast<unsigned long long>(source->dev);
    doc[CacheSource::INO_KEY] = static_cast<unsigned long long>(source->ino);
    doc[CacheSource::SEC_KEY] = static_cast<unsigned long long>(source->mtime.tv_sec);
    doc[CacheSource::NSEC_KEY] = static_cast<unsigned long long>(source->mtime.tv_nsec);
    json = doc.dump();
  } catch (const nlohmann::json::exception&) {
    // A value that is not UTF-8 has no JSON form: without a cache the main
    // file is parsed on each load.
    Debug::log_debug("The configuration file \"" + g.path + "\" holds text that is not UTF-8; no cache is written.");
    return false;
  }
  if (!replace_file(cache_path, json, {}, timespec{main_second + 1, 0})) {
    // Taken first: making the logger may change errno.
    const int err = errno;
    Logger::default_logger().warn("The system failed to write the configuration cache \"" + cache_path +
                                  "\": " + errno_text(err));
    return false;
  }
  return true;
}

}  // namespace Halyard::Config::HyConfCore
