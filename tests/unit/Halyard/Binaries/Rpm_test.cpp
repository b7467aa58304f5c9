/*
 * Tests how Rpm asks for installed package versions and how Pkgr reaches it on an RPM
 * distribution. The fixture saves and restores Rpm::PROGRAMS and Cmd::QUERY_TIMEOUT. fake_rpm puts
 * a nonexistent path ahead of the fake script, so each lookup must pass over a missing entry to
 * find it. The parser is tested directly on fixed text; the other tests run the script and read
 * rpm.args or the log.
 */
#include "Halyard/Binaries/Rpm.hpp"

#include <gtest/gtest.h>

#include "Halyard/Binaries/Fake.hpp"
#include "Halyard/Binaries/Yum.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/Pkgr.hpp"

namespace Binaries = Halyard::Binaries;
using halyard_test::fake_tool;
using halyard_test::slurp;

class RpmQuery : public halyard_test::OSFixture {
 protected:
  void SetUp() override {
    OSFixture::SetUp();
    saved_programs_ = Binaries::Rpm::PROGRAMS;
    saved_timeout_ = Binaries::Role::Cmd::QUERY_TIMEOUT;
    use_fixture("rocky9");
  }
  void TearDown() override {
    Binaries::Rpm::PROGRAMS = saved_programs_;
    Binaries::Role::Cmd::QUERY_TIMEOUT = saved_timeout_;
    OSFixture::TearDown();
  }
  // The first entry never exists, so finding the script also shows that missing program paths are
  // skipped.
  void fake_rpm(const std::string& body) { Binaries::Rpm::PROGRAMS = {dir / "missing/rpm", fake_tool(dir, "rpm", body)}; }

  std::vector<std::string> saved_programs_;
  double saved_timeout_ = 0;
};

TEST(RpmOutput, LinesOfTheVersionQuery) {
  const std::string_view out =
      "foo 1.2-3.el9\npackage bar is not installed\n\nkernel 5.14.0-362.el9 x86_64 \nodd-line-without-version\n";
  // "kernel 5.14.0-362.el9 x86_64 " answers both "kernel" and "kernel.x86_64", a trailing space is
  // tolerated, and the blank line answers no name.
  auto a = Binaries::parse_rpm_query(out, {"foo", "bar", "kernel", "kernel.x86_64", "odd-line-without-version"}, false);
  EXPECT_EQ(a.versions, (std::map<std::string, std::string>{
                            {"foo", "1.2-3.el9"}, {"kernel", "5.14.0-362.el9"}, {"kernel.x86_64", "5.14.0-362.el9"}}));
  EXPECT_EQ(a.not_installed, (std::set<std::string>{"bar"}));
  // A line that is neither a version nor "not installed" answers nothing.
  EXPECT_EQ(a.unanswered, (std::vector<std::string>{"odd-line-without-version"}));
  // With the final argument true, the arch is appended to the version: 5.14.0-362.el9 becomes
  // 5.14.0-362.el9.x86_64.
  EXPECT_EQ(Binaries::parse_rpm_query(out, {"kernel"}, true).versions.at("kernel"), "5.14.0-362.el9.x86_64");
}

TEST_F(RpmQuery, NotInstalledPackagesAreAbsent) {
  fake_rpm("echo 'foo 1.2-3.el9'; echo 'package bar is not installed'; exit 1");
  Binaries::Rpm rpm;
  // Exit status 1 is accepted here because every asked name got either a version line or a "not
  // installed" line.
  EXPECT_EQ(rpm.get_version({"foo", "bar"}), (std::map<std::string, std::string>{{"foo", "1.2-3.el9"}}));
  const std::string args = slurp(dir / "rpm.args");
  // rfind at position 0 checks that the arguments begin with --query.
  EXPECT_EQ(args.rfind("--query\n", 0), 0u) << args;
  // The names follow "--", so rpm cannot read a name as an option.
  EXPECT_NE(args.find("\n--\nfoo\nbar\n"), std::string::npos) << "names after --: " << args;

  // Through the back end this distribution chooses.
  EXPECT_EQ(Halyard::Pkgr::name(), "yum");
  EXPECT_EQ(Halyard::Pkgr::get_package_version("foo"), "1.2-3.el9");
  EXPECT_EQ(Halyard::Pkgr::get_package_version("bar"), std::nullopt);
  Halyard::Pkgr::get_version_with_arch_suffix({"foo"});
  // The arch-suffix variant changes the query format to include %{ARCH}.
  EXPECT_NE(slurp(dir / "rpm.args").find("%{ARCH}"), std::string::npos);
}

TEST_F(RpmQuery, FailedQueryIsNotNotInstalled) {
  // A database error on stderr with no answer lines must raise an exception mentioning "failed",
  // never report "not installed", and log the error text.
  fake_rpm("echo 'error: cannot open Packages database in /var/lib/rpm' >&2; exit 1");
  try {
    Halyard::Pkgr::get_package_version("foo");
    ADD_FAILURE() << "a failed query answered";
  } catch (const Halyard::Exception& e) {
    EXPECT_NE(e.get_string().find("failed"), std::string::npos) << e.get_string();
  }
  EXPECT_NE(log().find("cannot open Packages database"), std::string::npos) << log();
}

TEST_F(RpmQuery, NoAnswerForAnAskedPackageIsAFailure) {
  // Each asked name needs a version line or "package NAME is not installed";
  // the exit status alone proves nothing, and database errors fail the query.
  const std::pair<const char*, const char*> cases[] = {
      {"exit 0", "foo"},
      {"echo 'other 1.0-1 x86_64'; exit 0", "foo"},
      {"echo 'foo 1.0-1 x86_64'; exit 0", "foo.i686"},
      {"echo 'error: rpmdb: BDB0113 Thread/process 1/2 failed: BDB1507 Thread died in Berkeley DB library' >&2; "
       "echo 'package foo is not installed'; exit 1",
       "foo"},
  };
  for (const auto& [body, name] : cases) {
    SCOPED_TRACE(body);
    fake_rpm(body);
    EXPECT_THROW(Binaries::Rpm().get_version({name}), Halyard::Exception) << name;
  }
  EXPECT_NE(log().find("BDB0113"), std::string::npos) << log();
  // Warnings are not errors.
  fake_rpm("echo 'warning: Generating 12 missing index(es), please wait...' >&2; echo 'foo 1.0-1 x86_64'");
  EXPECT_EQ(Binaries::Rpm().get_version({"foo"}), (std::map<std::string, std::string>{{"foo", "1.0-1"}}));
}

TEST_F(RpmQuery, ArchQualifiedNameIsAnsweredByNameAndArch) {
  // An arch-qualified name is matched by name plus the arch on its answer line, and the key in the
  // result keeps the qualified name.
  fake_rpm("echo 'foo 1.2-3.el9 x86_64'; echo 'package bar.i686 is not installed'; exit 1");
  EXPECT_EQ(Halyard::Pkgr::get_version_for_packages({"foo.x86_64", "bar.i686"}),
            (std::map<std::string, std::string>{{"foo.x86_64", "1.2-3.el9"}}));
  EXPECT_EQ(Halyard::Pkgr::get_version_with_arch_suffix({"foo.x86_64"}),
            (std::map<std::string, std::string>{{"foo.x86_64", "1.2-3.el9.x86_64"}}));
}

TEST_F(RpmQuery, HungQueryEndsWithAFailure) {
  Binaries::Role::Cmd::QUERY_TIMEOUT = 1;
  // exec makes sleep itself the child, so the one-second query timeout ends the program that is
  // hanging and the query raises.
  fake_rpm("exec sleep 60");
  EXPECT_THROW(Binaries::Rpm().get_version({"foo"}), Halyard::Exception);
}

TEST_F(RpmQuery, RefusesNamesThatAreNotPackageNames) {
  fake_rpm("exit 0");
  Binaries::Rpm rpm;
  // An empty name list is refused as well.
  EXPECT_THROW(rpm.get_version({}), Halyard::Exception);
  // Empty names, a leading dash, spaces, glob characters and newlines are each refused before rpm
  // is started.
  for (const char* bad : {"", "-e", "a b", "foo*", "bar?", "x[1]", "new\nline"})
    EXPECT_THROW(rpm.get_version({bad}), Halyard::Exception) << bad;
  EXPECT_FALSE(std::filesystem::exists(dir / "rpm.args")) << "rpm ran for a bad name";
}

TEST_F(RpmQuery, MissingProgramNamesTheClass) {
  // With only a missing path, bin() raises a ProgrammingError that names the class.
  Binaries::Rpm::PROGRAMS = {dir / "nothing/rpm"};
  try {
    Binaries::Rpm().bin();
    ADD_FAILURE();
  } catch (const Halyard::Exception& e) {
    EXPECT_TRUE(e.isa("ProgrammingError"));
    EXPECT_NE(e.get_string().find("Halyard::Binaries::Rpm"), std::string::npos);
  }
}

TEST(PackageLocks, WhichCommandsNeedTheLock) {
  Binaries::Rpm rpm;
  Binaries::Yum yum;
  Binaries::Dnf dnf;
  // Query forms, bundled flags such as -qa and -qlp included, need no lock; installs, erases,
  // imports and an empty argument list do.
  const std::pair<std::vector<std::string>, bool> rpm_cases[] = {
      {{"--query", "foo"}, false}, {{"-q", "foo"}, false}, {{"-qa"}, false}, {{"-qp", "x.rpm"}, false},
      {{"-qlp", "x.rpm"}, false},  {{"-i", "x.rpm"}, true}, {{"-e", "foo"}, true}, {{"--import", "k"}, true},
      {{}, true}};
  for (const auto& [args, want] : rpm_cases) EXPECT_EQ(rpm.needs_lock(args), want) << ::testing::PrintToString(args);
  const std::pair<std::vector<std::string>, bool> yum_cases[] = {
      {{"list", "installed"}, false}, {{"-q", "info", "foo"}, false}, {{"repolist"}, false},
      {{"install", "foo"}, true},     {{"-y", "update"}, true},       {{}, true}};
  // yum and dnf share one decision table.
  for (const auto& [args, want] : yum_cases) {
    EXPECT_EQ(yum.needs_lock(args), want) << ::testing::PrintToString(args);
    EXPECT_EQ(dnf.needs_lock(args), want) << ::testing::PrintToString(args);
  }
  // dnf waits for every rpm lock file plus one lock of its own.
  EXPECT_EQ(dnf.locks_to_wait_for().size(), Binaries::Rpm::LOCK_FILES.size() + 1);
}
