#pragma once
// Points the OS layer (and the log) at a private directory for one test.

#include <gtest/gtest.h>

#include <string>

#include "Halyard/Logger.hpp"
#include "Halyard/OS.hpp"
#include "Halyard/Pkgr.hpp"
#include "TestUtil.hpp"

namespace halyard_test {

/// tests/unit/fixtures of the source tree the binary was built from (the
/// build tells it: a build directory may lie anywhere).
inline std::string fixtures_dir() { return std::string(HALYARD_SOURCE_DIR) + "/tests/unit/fixtures"; }

inline std::string os_release_fixture(const std::string& name) { return fixtures_dir() + "/os-release/" + name; }

class OSFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace OS = Halyard::OS;
    saved_ = {OS::OS_RELEASE_FILE, OS::IDENTITY_CACHE_LINK, OS::CUSTOM_IDENTITY_LINK, OS::CLOUDLINUX_MARKER,
              Halyard::Logger::STD_LOG_FILE};
    OS::IDENTITY_CACHE_LINK = dir / "caches/os/identity";
    OS::CUSTOM_IDENTITY_LINK = dir / "caches/os/identity.custom";
    OS::CLOUDLINUX_MARKER = dir / "cloudlinux-release";
    OS::OS_RELEASE_FILE = dir / "os-release";
    Halyard::Logger::STD_LOG_FILE = dir / "error_log";
    Halyard::Logger::clear_singleton_stash();
    OS::clear_cache();
    Halyard::Pkgr::reset();
  }
  void TearDown() override {
    namespace OS = Halyard::OS;
    OS::OS_RELEASE_FILE = saved_[0];
    OS::IDENTITY_CACHE_LINK = saved_[1];
    OS::CUSTOM_IDENTITY_LINK = saved_[2];
    OS::CLOUDLINUX_MARKER = saved_[3];
    Halyard::Logger::STD_LOG_FILE = saved_[4];
    Halyard::Logger::clear_singleton_stash();
    OS::clear_cache();
    Halyard::Pkgr::reset();
  }
  /// Makes the OS layer read this text as os-release (and forget what it knew).
  void os_release(const std::string& text) {
    spew(dir / "os-release", text);
    Halyard::OS::clear_cache();
    Halyard::Pkgr::reset();
  }
  void use_fixture(const std::string& name) { os_release(slurp(os_release_fixture(name))); }
  std::string log() const { return slurp(dir / "error_log"); }

  TempDir dir;

 private:
  std::vector<std::string> saved_;
};

}  // namespace halyard_test
