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
  // Only "not-installed" and "config-files" mean the files are gone; a
  // package whose maintainer script runs (unpacked, half-configured, even
  // half-installed) has its files and a version.
  auto a = Pkgr::parse_dpkg_query(
      "ii  dpkg 1.21.22 amd64\n"
      "hi  held 2.0-1 all\n"          // held, still installed
      "iHR broken 1.0 amd64\n"        // half-installed, reinstallation required
      "iU  unpacked 1.1 amd64\n"      // before its postinst
      "iF  halfconf 1.2 amd64\n"      // while its postinst runs
      "rc  removed 3.1 amd64\n"       // only configuration files left
      "un  known-only  \n"
      "\n",
      "dpkg-query: no packages found matching nothere\n",
      {"dpkg", "held", "broken", "unpacked", "halfconf", "removed", "known-only", "known-only:amd64", "nothere",
       "silent"},
      false);
  EXPECT_EQ(a.versions, (std::map<std::string, std::string>{{"dpkg", "1.21.22"},
                                                            {"held", "2.0-1"},
                                                            {"broken", "1.0"},
                                                            {"unpacked", "1.1"},
                                                            {"halfconf", "1.2"}}));
  EXPECT_EQ(a.not_installed, (std::set<std::string>{"removed", "known-only", "known-only:amd64", "nothere"}));
  EXPECT_EQ(a.unanswered, (std::vector<std::string>{"silent"}));
  EXPECT_EQ(Pkgr::parse_dpkg_query("ii  dpkg 1.21.22 amd64\n", "", {"dpkg"}, true).versions.at("dpkg"),
            "1.21.22.amd64");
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

TEST_F(AptQuery, MaintainerScriptStatesCountAsInstalled) {
  // Packages wait for triggers during every apt run, and a postinst that
  // restarts its service runs while its package is half-configured: the
  // files are there in each of these states.
  DpkgQuery::PROGRAM = halyard_test::fake_tool(dir, "dpkg-query",
                                               "echo 'iW  awaits 1.0 amd64'; echo 'it  pending 2.0 all'; "
                                               "echo 'iF  halfconf 3.0 all'; echo 'iU  unpacked 4.0 all'; exit 0");
  EXPECT_EQ(Pkgr::get_version_for_packages({"awaits", "pending", "halfconf", "unpacked"}),
            (std::map<std::string, std::string>{
                {"awaits", "1.0"}, {"pending", "2.0"}, {"halfconf", "3.0"}, {"unpacked", "4.0"}}));
}

TEST_F(AptQuery, NoAnswerForAnAskedPackageIsAFailure) {
  // Each asked name needs a line of its own (matched with its :arch) or an
  // explicit "no packages found"; the exit status alone proves nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"exit 0", "foo"},
      {"echo 'ii  other 1.0 amd64'; exit 0", "foo"},
      {"echo 'ii  foo 1.0 amd64'; exit 0", "foo:i386"},
      {"echo 'dpkg-query: no packages found matching foo:amd64' >&2; exit 1", "foo"},
      {"echo 'ii  foo 1.0 amd64'; echo 'dpkg-query: error: out of memory' >&2; exit 2", "foo"},
  };
  for (const auto& [body, name] : cases) {
    SCOPED_TRACE(body);
    DpkgQuery::PROGRAM = halyard_test::fake_tool(dir, "dpkg-query", body);
    EXPECT_THROW(Pkgr::get_package_version(name), Halyard::Exception) << name;
  }
  EXPECT_NE(log().find("out of memory"), std::string::npos) << log();
}

TEST_F(AptQuery, ArchQualifiedNameIsAnsweredByNameAndArch) {
  // dpkg-query prints the bare name of a package that is not Multi-Arch: same.
  DpkgQuery::PROGRAM = halyard_test::fake_tool(
      dir, "dpkg-query",
      "echo 'ii  coreutils 9.1-1 amd64'; echo 'rc  libfoo 1.0 i386'; echo 'ii  libfoo 1.1 amd64'; "
      "echo 'dpkg-query: no packages found matching bar:i386' >&2; exit 1");
  EXPECT_EQ(Pkgr::get_version_for_packages({"coreutils:amd64", "libfoo:i386", "libfoo:amd64", "bar:i386"}),
            (std::map<std::string, std::string>{{"coreutils:amd64", "9.1-1"}, {"libfoo:amd64", "1.1"}}));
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
  auto arch = Halyard::SafeRun::Simple::saferunnoerror({"/usr/bin/dpkg", "--print-architecture"});
  if (arch && !arch->empty()) {
    const std::string qualified = "coreutils:" + arch->substr(0, arch->find('\n'));
    EXPECT_FALSE(Pkgr::get_version_for_packages({qualified})[qualified].empty()) << qualified;
  }

  // And through the real identity of the machine.
  Halyard::OS::OS_RELEASE_FILE = "/etc/os-release";
  Halyard::OS::clear_cache();
  Pkgr::reset();
  if (Halyard::OS::package_manager_module() != "Apt") GTEST_SKIP() << "not a Debian-family machine";
  EXPECT_EQ(Pkgr::get_package_version("dpkg"), *want);
  EXPECT_EQ(Pkgr::get_package_version("halyard-surely-not-a-package"), std::nullopt);
}
