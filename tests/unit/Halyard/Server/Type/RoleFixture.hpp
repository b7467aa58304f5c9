/*
 * Points the role touch files, the global data cache and the log file at a fresh temporary
 * directory for each test. `reset` empties the role, profile and global caches, and tests call it
 * between cases too. `off` and `only` write touch files, and `postgres_flag` writes the global
 * cache file that the Postgres role reads.
 */
#pragma once
// A private touch-file directory and global data cache for role and profile
// tests, with every process-wide role cache emptied around each test.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Halyard/GlobalCache.hpp"
#include "Halyard/Logger.hpp"
#include "Halyard/Server/Type/Profile.hpp"
#include "Halyard/Server/Type/Role.hpp"
#include "TestUtil.hpp"

class RoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace Role = Halyard::Server::Type::Role;
    ::mkdir((dir / "roles").c_str(), 0700);
    Role::ROLES_TOUCHFILE_BASE_PATH = dir / "roles";
    Halyard::GlobalCache::CACHE_DIR = dir.path();
    Halyard::Logger::STD_LOG_FILE = dir / "error_log";
    // Clearing the logger's stashed state makes later logging use the new log file path.
    Halyard::Logger::clear_singleton_stash();
    Halyard::Logger::forget_process_caches();
    reset();
  }
  void TearDown() override { reset(); }
  // Static so that test loops can clear every cache between cases without a fixture object.
  static void reset() {
    Halyard::Server::Type::Role::EnabledCache::_unset_all();
    Halyard::Server::Type::Role::_AVAILABLE_CACHE().clear();
    Halyard::Server::Type::Profile::_reset_cache();
    Halyard::GlobalCache::reset();
  }
  // Writes an empty file named after the role's short name; only its presence matters.
  void off(const std::string& short_name) { halyard_test::spew(dir / ("roles/" + short_name), ""); }
  void postgres_flag(const std::string& json_value) {
    // The value is spliced in as raw JSON, so "1" and "0" become numbers under data.has_postgres.
    halyard_test::spew(dir / "global.json", R"({"data":{"has_postgres":)" + json_value + "}}");
  }
  /// Switches every touch-file role off except `on`; Postgres follows too.
  void only(const std::set<std::string>& on) {
    for (const auto& cls : Halyard::Server::Type::Role::registry()) {
      const auto* role = Halyard::Server::Type::Role::find(cls);
      const std::string s = role->short_name();
      // Only touch-file roles get a file; Postgres is switched through the flag below instead.
      if (!on.contains(s) && dynamic_cast<const Halyard::Server::Type::Role::TouchFileRole*>(role)) off(s);
    }
    postgres_flag(on.contains("Postgres") ? "1" : "0");
  }
  halyard_test::TempDir dir;
};
