/*
 * Tests Binaries::path, which resolves a program name through tables of product, runtime, system
 * and per-distribution locations. The fixture points PRODUCT_DIR and RUNTIME_BUILDS_DIR into the
 * temporary directory, and use_fixture picks the distribution whose table applies.
 */
#include "Halyard/Binaries.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Halyard/Exception.hpp"
#include "Halyard/OS/Fixture.hpp"

namespace Binaries = Halyard::Binaries;

class BinariesPath : public halyard_test::OSFixture {
 protected:
  void SetUp() override {
    OSFixture::SetUp();
    saved_ = {Binaries::PRODUCT_DIR, Binaries::RUNTIME_BUILDS_DIR};
    Binaries::PRODUCT_DIR = dir / "product";
    Binaries::RUNTIME_BUILDS_DIR = dir / "runtime";
    use_fixture("debian12");
  }
  void TearDown() override {
    Binaries::PRODUCT_DIR = saved_[0];
    Binaries::RUNTIME_BUILDS_DIR = saved_[1];
    OSFixture::TearDown();
  }
  std::vector<std::string> saved_;
};

TEST_F(BinariesPath, TablesInOrder) {
  // perl is in the system table too: the product's current runtime build wins.
  EXPECT_EQ(Binaries::path("perl"), "/usr/bin/perl");
  std::filesystem::create_directories(dir / "runtime/536/bin");
  std::filesystem::create_directories(dir / "runtime/540/bin");
  std::filesystem::create_directories(dir / "runtime/999");  // no bin: not a build
  std::filesystem::create_directories(dir / "runtime/latest/bin");
  // Build 540 beats 536; 999 has no bin directory and "latest" is not chosen.
  EXPECT_EQ(Binaries::path("perl"), dir / "runtime/540/bin/perl");
  EXPECT_EQ(Binaries::path("p0f"), dir / "product/3rdparty/bin/p0f");
  EXPECT_EQ(Binaries::path("ionice"), "/usr/bin/ionice");
  EXPECT_EQ(Binaries::path("cron"), "/usr/sbin/cron");  // the distribution's table
  // An empty name yields an empty path rather than an error.
  EXPECT_EQ(Binaries::path(""), "");
}

TEST_F(BinariesPath, UnknownProgramIsAProgrammingError) {
  // Debian has no crond; only the RHEL family knows it.
  for (const char* unknown : {"crond", "no-such-program"}) {
    try {
      Binaries::path(unknown);
      ADD_FAILURE() << unknown;
    } catch (const Halyard::Exception& e) {
      EXPECT_TRUE(e.isa("ProgrammingError"));
      EXPECT_NE(e.get_string().find(unknown), std::string::npos);
    }
  }
  // Switching the fixture to a RHEL-family distribution swaps the table, so crond is found and
  // cron becomes unknown.
  use_fixture("almalinux9");
  EXPECT_EQ(Binaries::path("crond"), "/usr/sbin/crond");
  EXPECT_THROW(Binaries::path("cron"), Halyard::Exception);
}
