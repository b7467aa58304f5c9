#include "Halyard/Pkgr/Apt.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "Halyard/Binaries/Fake.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/Pkgr.hpp"
#include "Halyard/SafeRun/Simple.hpp"

namespace Pkgr = Halyard::Pkgr;
using Halyard::Binaries::Debian::DpkgQuery;

TEST(DpkgQueryOutput, OnlyInstalledPackagesCount) {
  auto a = Pkgr::parse_dpkg_query(
      "ii  dpkg 1.21.22 amd64\n"
      "hi  held 2.0-1 all\n"          // held, still installed
      "iHR broken 1.0 amd64\n"        // half-installed: not installed
      "rc  removed 3.1 amd64\n"       // only configuration files left
      "un  known-only  \n"
      "\n",
      "dpkg-query: no packages found matching nothere\n", false);
  EXPECT_EQ(a.versions, (std::map<std::string, std::string>{{"dpkg", "1.21.22"}, {"held", "2.0-1"}}));
  EXPECT_EQ(a.not_installed, (std::set<std::string>{"broken", "removed", "known-only", "nothere"}));
  EXPECT_EQ(Pkgr::parse_dpkg_query("ii  dpkg 1.21.22 amd64\n", "", true).versions.at("dpkg"), "1.21.22.amd64");
}

class AptQuery : public halyard_test::OSFixture {
 protected:
  void SetUp() override {
    OSFixture::SetUp();
    saved_ = DpkgQuery::PROGRAM;
    use_fixture("ubuntu24.04");
  }
  void TearDown() override {
    DpkgQuery::PROGRAM = saved_;
    OSFixture::TearDown();
  }
  std::string saved_;
};

TEST_F(AptQuery, NotInstalledStatusIsAbsent) {
  DpkgQuery::PROGRAM =
      halyard_test::fake_tool(dir, "dpkg-query", "echo 'rc  foo 1.0 amd64'; echo 'ii  bar 2.0 all'; exit 0");
  EXPECT_EQ(Pkgr::name(), "apt");
  EXPECT_EQ(Pkgr::get_package_version("foo"), std::nullopt);
  EXPECT_EQ(Pkgr::get_version_for_packages({"foo", "bar"}), (std::map<std::string, std::string>{{"bar", "2.0"}}));
  EXPECT_NE(halyard_test::slurp(dir / "dpkg-query.args").find("\n--\nfoo\nbar\n"), std::string::npos);
}

TEST_F(AptQuery, FailedQueryIsNotNotInstalled) {
  DpkgQuery::PROGRAM = halyard_test::fake_tool(
      dir, "dpkg-query", "echo \"dpkg-query: error: parsing file '/var/lib/dpkg/status' near line 5\" >&2; exit 2");
  EXPECT_THROW(Pkgr::get_package_version("foo"), Halyard::Exception);
  EXPECT_NE(log().find("parsing file"), std::string::npos) << log();
  // Not started at all is a failure too, not an empty answer.
  DpkgQuery::PROGRAM = dir / "dpkg-query";
  ::unlink((dir / "dpkg-query").c_str());
  Pkgr::reset();
  EXPECT_THROW(Pkgr::get_package_version("foo"), Halyard::Exception);
}

TEST_F(AptQuery, ThisMachinesDpkg) {
  if (::access(DpkgQuery::PROGRAM.c_str(), X_OK) != 0) GTEST_SKIP() << "no dpkg-query here";
  auto want = Halyard::SafeRun::Simple::saferunnoerror({DpkgQuery::PROGRAM, "--show", "--showformat=${Version}", "dpkg"});
  ASSERT_TRUE(want && !want->empty());
  auto versions = Pkgr::get_version_for_packages({"dpkg", "coreutils", "halyard-surely-not-a-package"});
  EXPECT_EQ(versions["dpkg"], *want);
  EXPECT_FALSE(versions["coreutils"].empty());
  EXPECT_FALSE(versions.count("halyard-surely-not-a-package"));
  EXPECT_EQ(Pkgr::get_version_with_arch_suffix({"dpkg"})["dpkg"].rfind(*want + ".", 0), 0u);

  // And through the real identity of the machine.
  Halyard::OS::OS_RELEASE_FILE = "/etc/os-release";
  Halyard::OS::clear_cache();
  Pkgr::reset();
  if (Halyard::OS::package_manager_module() != "Apt") GTEST_SKIP() << "not a Debian-family machine";
  EXPECT_EQ(Pkgr::get_package_version("dpkg"), *want);
  EXPECT_EQ(Pkgr::get_package_version("halyard-surely-not-a-package"), std::nullopt);
}
