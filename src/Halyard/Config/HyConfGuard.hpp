#pragma once
// One load of the main configuration file, with its lock.
//
// Two caches keep the file from being parsed on every read: a JSON cache
// file beside it, trusted only when its modification time is exactly the
// main file's plus one second (whoever writes the cache sets it so) and it
// names the main file it was made from (device, inode, modification time to
// the nanosecond: a file put in place with a preserved time, `cp -p` or an
// archive's whole seconds, must not inherit another file's cache), and a
// memory cache for the process. Maps are handed out under shared ownership:
// a reload swaps the memory cache's pointer and never changes a map that
// someone may still hold.
//
// As root (by default), a load locks the file, fills missing settings with
// their defaults, corrects invalid values, saves the file and, when the lock
// is released, rewrites the cache file.

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "Halyard/Config/LoadConfig.hpp"
#include "Halyard/Sys/Fd.hpp"

namespace Halyard::Config {

using ConfigMap = LoadConfig::ConfigMap;

struct HyConfGuardOptions {
  bool loadhyconf = false;        // a valid cache is enough: the file is then neither opened nor locked
  bool no_validate = false;       // no defaults, no corrections, no save
  std::optional<bool> use_lock;   // lock while loaded; default: exactly when the effective user id is 0
};

/// Which main file a cache was made from. A cache file records it in the
/// members below, whose names no setting can have; a cache without them
/// (written by an older writer) is never fresh.
struct CacheSource {
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  bool operator==(const CacheSource& o) const {
    return dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
  static constexpr const char* DEV_KEY = "@source_dev";
  static constexpr const char* INO_KEY = "@source_ino";
  static constexpr const char* SEC_KEY = "@source_mtime_sec";
  static constexpr const char* NSEC_KEY = "@source_mtime_nsec";
  /// The regular file at `path` (links not followed); nullopt for anything else.
  static std::optional<CacheSource> of(const std::string& path);
};

class HyConfGuard {
 public:
  explicit HyConfGuard(const HyConfGuardOptions& options = {});
  /// Releases a held lock (and refreshes the cache file) when this process
  /// took it and runs as root; the descriptors are closed in any case.
  ~HyConfGuard();
  HyConfGuard(const HyConfGuard&) = delete;
  HyConfGuard& operator=(const HyConfGuard&) = delete;

  struct CacheAnswer {
    std::shared_ptr<const ConfigMap> map;  // null: no usable cache
    bool valid = false;
    std::optional<CacheSource> source;     // the main file the cache says it was made from
  };
  /// The memory cache when it belongs to the main file as it is now, else
  /// the cache file's map and whether it is valid: the time rule holds and
  /// the cache names the main file as it is now. A valid cache file becomes
  /// the memory cache.
  static CacheAnswer get_cache();
  /// The validity rule: both times known and non-zero, the cache's the main
  /// file's plus one second. A 0 argument is looked up.
  static bool _cache_is_valid(time_t main_mtime = 0, time_t cache_mtime = 0);
  /// Forgets the memory cache.
  static void clearcache();

  /// A copy of `data`, else of `cache`, else an empty map.
  ConfigMap config_copy() const;
  /// Parses the main file into `data` (see the constructor's rules). Throws
  /// a ProgrammingError when called while a parse is under way, and
  /// IO::ReadError when the file exists but cannot be read.
  void load_hyconf_file();
  /// Saves nothing; refreshes the cache file and releases the lock, only in
  /// the process that created the guard and only while a lock is held.
  void release_lock();

  // Validation and saving (Config/HyConfCore.hpp).
  bool set(const std::string& key, const std::string& value);
  void find_missing_keys();
  void validate_keys();
  void notify_and_save_if_changed();
  void log_missing_values();
  void notify_missing_file();
  bool save();
  void abort();
  bool _update_cache();

  // Process-wide state.
  /// The memory cache and the main file's modification time it is valid for
  /// (0: none).
  static inline std::shared_ptr<const ConfigMap> MEM_CACHE;
  static inline time_t MEM_CACHE_HALYARD_CONFIG_MTIME = 0;
  /// The main file the memory cache is valid for, exactly.
  static inline std::optional<CacheSource> MEM_CACHE_SOURCE;
  /// A parse is under way in this process.
  static inline bool IN_LOAD = false;
  /// When set, no file is touched and this map is the configuration.
  static inline std::shared_ptr<const ConfigMap> memory_only;

  HyConfGuardOptions options;
  std::string path;
  pid_t pid;
  bool changed = false;  // data differs from the file (validation)
  ConfigMap missing;     // settings filled from the defaults (validation)
  bool use_lock;
  std::shared_ptr<const ConfigMap> cache;
  bool cache_is_valid = false;
  std::optional<CacheSource> cache_source;  // what the cache file says it was made from
  bool is_missing = false;
  bool rw = false;
  Sys::UniqueFd fh;
  Sys::UniqueFd lock;
  bool is_locked = false;
  std::shared_ptr<ConfigMap> data;
  std::string text;  // the file as read or last saved (saving keeps its comments)
  timespec mtime{};  // the file's modification time when read or last saved
  dev_t dev = 0;     // the file read or last saved (0/0: none was read)
  ino_t ino = 0;
  /// A save gave up: the file on disk is no longer the one `data` came
  /// from, so nothing may save or cache `data` any more.
  bool outdated = false;
};

}  // namespace Halyard::Config
