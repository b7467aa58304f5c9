#include "Halyard/Config/HyConfGuard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include <nlohmann/json.hpp>

#include "Halyard/Config/HyConfCore.hpp"
#include "Halyard/ConfigFiles.hpp"
#include "Halyard/Debug.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/FileUtils/Read.hpp"
#include "Halyard/Logger.hpp"

namespace Halyard::Config {
namespace {

constexpr size_t MAX_CACHE_BYTES = 4u << 20;
constexpr int MAX_CACHE_READS = 10;

// Modification time in whole seconds, links not followed; 0 when unknown.
time_t mtime_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

void note(const std::string& text) {
  if (Debug::level() >= 5) Debug::log_debug(text);
}

struct CacheFile {
  std::shared_ptr<const ConfigMap> map;  // null: unusable
  std::optional<CacheSource> source;     // absent when the file does not say (all four members needed)
};

// The cache file's settings: an object of scalars, which become text (true
// "1", false empty, null absent). Anything else, a nested value or a setting
// the main file could not hold included, makes the whole cache unusable. The
// members naming the main file the cache was made from are taken apart.
CacheFile read_cache_file(const std::string& path) {
  auto r = FileUtils::read_regular_file(path, MAX_CACHE_BYTES);
  if (r.status != FileUtils::ReadResult::Ok) return {};
  using json = nlohmann::json;
  bool nested = false;
  // Nested values are not kept while parsing, so their depth costs nothing.
  auto flat = [&nested](int depth, json::parse_event_t event, json&) {
    if (depth >= 1 && (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)) {
      nested = true;
      return false;
    }
    return true;
  };
  json doc = json::parse(r.content, flat, /*allow_exceptions=*/false);
  if (nested || !doc.is_object()) return {};
  auto map = std::make_shared<ConfigMap>();
  CacheSource source;
  int source_members = 0;
  for (const auto& [key, value] : doc.items()) {
    if (key == CacheSource::DEV_KEY || key == CacheSource::INO_KEY || key == CacheSource::SEC_KEY ||
        key == CacheSource::NSEC_KEY) {
      // Each is a non-negative whole number; anything else makes the cache
      // unusable rather than fresh.
      if (value.type() != json::value_t::number_unsigned) return {};
      const auto n = value.get<unsigned long long>();
      static_assert(sizeof(dev_t) == sizeof n && sizeof(ino_t) == sizeof n && sizeof(time_t) == sizeof n);
      if (key == CacheSource::DEV_KEY) source.dev = static_cast<dev_t>(n);
      else if (key == CacheSource::INO_KEY) source.ino = static_cast<ino_t>(n);
      else if (key == CacheSource::SEC_KEY && n <= static_cast<unsigned long long>(INT64_MAX))
        source.mtime.tv_sec = static_cast<time_t>(n);
      else if (key == CacheSource::NSEC_KEY && n < 1000000000ull) source.mtime.tv_nsec = static_cast<long>(n);
      else return {};
      ++source_members;
      continue;
    }
    // The cache stands for the main file: a name the file cannot hold makes
    // it unusable, and so does a text value below.
    if (!LoadConfig::valid_key(key)) return {};
    switch (value.type()) {
      case json::value_t::string:
        if (!LoadConfig::valid_value(value.get_ref<const std::string&>())) return {};
        (*map)[key] = value.get<std::string>();
        break;
      case json::value_t::boolean: (*map)[key] = value.get<bool>() ? "1" : ""; break;
      case json::value_t::null: break;
      case json::value_t::number_integer: (*map)[key] = std::to_string(value.get<long long>()); break;
      case json::value_t::number_unsigned: (*map)[key] = std::to_string(value.get<unsigned long long>()); break;
      case json::value_t::number_float: (*map)[key] = value.dump(); break;
      default: return {};
    }
  }
  CacheFile out{map, std::nullopt};
  if (source_members == 4) out.source = source;
  return out;
}

// Creates the missing main file empty, root's, 0644. Never through a link,
// never over a file another process created meanwhile.
void create_empty(const std::string& path) {
  Sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  // errno is taken before the logger is reached: making it may change errno.
  if (!fd) {
    const int err = errno;
    if (err != EEXIST)
      Logger::default_logger().warn("The system failed to create the configuration file \"" + path +
                                    "\": " + errno_text(err));
    return;
  }
  if (::fchown(fd.get(), 0, 0) != 0 || ::fchmod(fd.get(), 0644) != 0) {
    const int err = errno;
    Logger::default_logger().warn("The system failed to set the owner and mode of the configuration file \"" + path +
                                  "\": " + errno_text(err));
  }
}

}  // namespace

std::optional<CacheSource> CacheSource::of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return CacheSource{st.st_dev, st.st_ino, st.st_mtim};
}

HyConfGuard::HyConfGuard(const HyConfGuardOptions& opts)
    : options(opts), path(ConfigFiles::halyard_config_file), pid(::getpid()) {
  use_lock = options.use_lock.value_or(::geteuid() == 0);
  if (memory_only) {
    data = std::make_shared<ConfigMap>(*memory_only);
    return;
  }
  auto answer = get_cache();
  cache = std::move(answer.map);
  cache_is_valid = answer.valid;
  cache_source = answer.source;
  if (options.loadhyconf && cache_is_valid) return;
  load_hyconf_file();
  if (options.no_validate || !use_lock) return;
  find_missing_keys();
  validate_keys();
  notify_and_save_if_changed();
}

HyConfGuard::~HyConfGuard() {
  if (::geteuid() != 0 || memory_only || !is_locked) return;
  try {
    release_lock();
  } catch (...) {
    // A destructor must not throw; the descriptors still close below.
  }
}

HyConfGuard::CacheAnswer HyConfGuard::get_cache() {
  const std::string& cache_path = ConfigFiles::halyard_config_cache_file;
  const std::optional<CacheSource> main_source = CacheSource::of(ConfigFiles::halyard_config_file);
  const time_t main_mtime = mtime_of(ConfigFiles::halyard_config_file);
  if (MEM_CACHE && main_mtime != 0 && main_mtime == MEM_CACHE_HALYARD_CONFIG_MTIME && main_source &&
      main_source == MEM_CACHE_SOURCE) {
    note("Configuration: memory cache hit for the main file time " + std::to_string(main_mtime) + ".");
    return {MEM_CACHE, true};
  }
  clearcache();
  note("Configuration: memory cache not valid for the main file time " + std::to_string(main_mtime) + ".");
  time_t before = mtime_of(cache_path);
  if (before == 0) {
    note("Configuration: no cache file \"" + cache_path + "\".");
    return {};
  }
  // A cache file rewritten in place while it is read is read again once its
  // time is stable. Times are whole seconds: a file stamped this very second
  // may still change without its time changing, so wait for the next one.
  CacheFile file;
  time_t after = 0;
  for (int reads = 0; reads < MAX_CACHE_READS; ++reads) {
    if (reads > 0 && before == ::time(nullptr)) std::this_thread::sleep_for(std::chrono::seconds(1));
    note("Configuration: reading the cache file (time " + std::to_string(before) + ", memory cache time " +
         std::to_string(MEM_CACHE_HALYARD_CONFIG_MTIME) + ", clock " + std::to_string(::time(nullptr)) + ").");
    file = read_cache_file(cache_path);
    after = mtime_of(cache_path);
    if (after == before) break;
    before = after;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::shared_ptr<const ConfigMap> map = file.map;
  if (!map || map->empty()) {
    note("Configuration: the cache file \"" + cache_path + "\" is empty or unreadable.");
    return {};
  }
  // The cache is not validated as the main file is: a value the validation
  // would replace ("8192.0", -1) must not reach the limits from here.
  if (!HyConfCore::values_are_valid(*map)) {
    note("Configuration: the cache file \"" + cache_path + "\" holds a value the main file could not keep.");
    return {};
  }
  if (!_cache_is_valid(main_mtime, after)) {
    note("Configuration: the cache file \"" + cache_path + "\" does not match the main file's time.");
    return {map, false, file.source};
  }
  // The time alone does not tell two files apart: one put in place with a
  // preserved time (`cp -p`, an archive) has the time of the file replaced.
  if (!main_source || file.source != main_source) {
    note("Configuration: the cache file \"" + cache_path + "\" was not made from the main file as it is now.");
    return {map, false, file.source};
  }
  MEM_CACHE = map;
  MEM_CACHE_HALYARD_CONFIG_MTIME = main_mtime;
  MEM_CACHE_SOURCE = main_source;
  note("Configuration: the cache file \"" + cache_path + "\" is valid.");
  return {map, true, file.source};
}

bool HyConfGuard::_cache_is_valid(time_t main_mtime, time_t cache_mtime) {
  if (main_mtime == 0) main_mtime = mtime_of(ConfigFiles::halyard_config_file);
  if (cache_mtime == 0) cache_mtime = mtime_of(ConfigFiles::halyard_config_cache_file);
  return main_mtime != 0 && cache_mtime != 0 && cache_mtime == main_mtime + 1;
}

void HyConfGuard::clearcache() {
  MEM_CACHE.reset();
  MEM_CACHE_HALYARD_CONFIG_MTIME = 0;
  MEM_CACHE_SOURCE.reset();
}

ConfigMap HyConfGuard::config_copy() const {
  if (data) return *data;
  if (cache) return *cache;
  return {};
}

void HyConfGuard::load_hyconf_file() {
  if (IN_LOAD)
    throw Exception::create("ProgrammingError",
                            {{"message", "the main configuration was loaded again while it was being parsed"}});
  IN_LOAD = true;
  struct Reset {
    ~Reset() { IN_LOAD = false; }
  } reset;

  struct stat st {};
  is_missing = ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
  if (is_missing && !use_lock) return;
  if (is_missing) create_empty(path);
  rw = use_lock && !cache_is_valid;

  auto loaded = LoadConfig::loadConfig(path, ConfigFiles::halyard_config_lock_file, {.lock = use_lock, .rw = rw});
  const bool absent = loaded.err == ENOENT || loaded.err == ENOTDIR;
  if (!loaded.data && !loaded.fh && !absent)
    throw Exception::create("IO::ReadError",
                            {{"path", path}, {"error", loaded.error.empty() ? "unknown error" : loaded.error}});
  fh = std::move(loaded.fh);
  lock = std::move(loaded.lock);
  if (loaded.data) data = std::make_shared<ConfigMap>(std::move(*loaded.data));
  text = std::move(loaded.text);
  mtime = loaded.mtime;
  dev = loaded.dev;
  ino = loaded.ino;
  if (use_lock && !lock)
    Logger::default_logger().warn("The system could not lock the configuration file \"" + path + "\" (lock file \"" +
                                  ConfigFiles::halyard_config_lock_file + "\": " + loaded.lock_error + ").");
  if (use_lock && !fh)
    Logger::default_logger().warn("The system could not open the configuration file \"" + path +
                                  "\": " + loaded.error);
  is_locked = static_cast<bool>(lock);
  // Not trusted by get_cache until a valid cache file sets its time.
  if (!MEM_CACHE && data) MEM_CACHE = std::make_shared<const ConfigMap>(*data);
}

void HyConfGuard::release_lock() {
  if (!use_lock || pid != ::getpid() || !is_locked) return;
  LoadConfig::safeclose(fh, lock, [this] { _update_cache(); });
  is_locked = false;
}

bool HyConfGuard::set(const std::string& key, const std::string& value) { return HyConfCore::set(*this, key, value); }
void HyConfGuard::find_missing_keys() { HyConfCore::find_missing_keys(*this); }
void HyConfGuard::validate_keys() { HyConfCore::validate_keys(*this); }
void HyConfGuard::notify_and_save_if_changed() { HyConfCore::notify_and_save_if_changed(*this); }
void HyConfGuard::log_missing_values() { HyConfCore::log_missing_values(*this); }
void HyConfGuard::notify_missing_file() { HyConfCore::notify_missing_file(*this); }
bool HyConfGuard::save() { return HyConfCore::save(*this); }
void HyConfGuard::abort() { HyConfCore::abort(*this); }
bool HyConfGuard::_update_cache() { return HyConfCore::_update_cache(*this); }

}  // namespace Halyard::Config
