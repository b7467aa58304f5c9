#pragma once
// Private paths for the main configuration, its cache, lock and defaults,
// with the process-wide configuration state reset around each test.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "Halyard/Config/HyConfGuard.hpp"
#include "Halyard/Config/LoadConfig.hpp"
#include "Halyard/ConfigFiles.hpp"
#include "Halyard/Logger.hpp"
#include "TestUtil.hpp"

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace Files = Halyard::ConfigFiles;
    Files::halyard_config_file = main_file();
    Files::halyard_config_cache_file = cache_file();
    Files::halyard_config_lock_file = lock_file();
    Files::halyard_config_defaults_file = dir / "halyard.conf.defaults";
    Halyard::Logger::STD_LOG_FILE = log_file();
    Halyard::Logger::clear_singleton_stash();
    reset();
  }
  void TearDown() override {
    reset();
    namespace Files = Halyard::ConfigFiles;
    Files::halyard_config_file = saved_paths[0];
    Files::halyard_config_cache_file = saved_paths[1];
    Files::halyard_config_lock_file = saved_paths[2];
    Files::halyard_config_defaults_file = saved_paths[3];
  }
  static void reset() {
    using Halyard::Config::HyConfGuard;
    HyConfGuard::clearcache();
    HyConfGuard::memory_only.reset();
    HyConfGuard::IN_LOAD = false;
    Halyard::Config::LoadConfig::LOCK_TIMEOUT_SECONDS = 60;
  }

  std::string main_file() const { return dir / "halyard.conf"; }
  std::string cache_file() const { return dir / "halyard.conf.cache"; }
  std::string lock_file() const { return dir / "halyard.conf.lock"; }
  std::string log_file() const { return dir / "error_log"; }

  /// Writes `text` to `path` and stamps it with modification time `mtime`.
  static void write(const std::string& path, const std::string& text, time_t mtime) {
    halyard_test::spew(path, text);
    set_mtime(path, mtime);
  }
  /// Writes a cache file holding the object `json` and naming the main file
  /// as it is now as its source (so only the time rule decides), stamped
  /// with modification time `mtime`. Text that is not an object is written
  /// as it is.
  void write_cache(const std::string& json, time_t mtime) const { write(cache_file(), with_source(json), mtime); }
  std::string with_source(std::string json) const {
    struct stat st {};
    if (::lstat(main_file().c_str(), &st) != 0 || !json.starts_with("{")) return json;
    const std::string members = "\"@source_dev\":" + std::to_string(st.st_dev) + ",\"@source_ino\":" +
                                std::to_string(st.st_ino) + ",\"@source_mtime_sec\":" +
                                std::to_string(st.st_mtim.tv_sec) + ",\"@source_mtime_nsec\":" +
                                std::to_string(st.st_mtim.tv_nsec);
    json.insert(1, members + (json.starts_with("{}") ? "" : ","));
    return json;
  }
  static void set_mtime(const std::string& path, time_t mtime) {
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  static time_t mtime_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
  }
  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  static constexpr time_t T = 1700000000;
  halyard_test::TempDir dir;
  // The paths as the test environment left them (never the host's).
  const std::vector<std::string> saved_paths = {
      Halyard::ConfigFiles::halyard_config_file, Halyard::ConfigFiles::halyard_config_cache_file,
      Halyard::ConfigFiles::halyard_config_lock_file, Halyard::ConfigFiles::halyard_config_defaults_file};
};
