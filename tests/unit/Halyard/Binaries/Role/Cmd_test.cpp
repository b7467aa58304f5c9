/*
 * Tests the package lock that Cmd takes around a changing package command, using the fake rpm
 * script from Fake.hpp and Holder children that keep a lock file open or flocked. SetUp points
 * Rpm::PROGRAMS, Rpm::LOCK_FILES and Cmd::LOCK_DIR into the temporary directory and TearDown
 * restores them. Both clear the parent-lock variable, so no test inherits another's claim. Each
 * test runs the fake rpm through Cmd and judges the result by the .args and .env files the script
 * writes and by the fixture's log.
 */
#include "Halyard/Binaries/Role/Cmd.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "Halyard/Binaries/Fake.hpp"
#include "Halyard/Binaries/Rpm.hpp"
#include "Halyard/Exception.hpp"

namespace Binaries = Halyard::Binaries;
using Halyard::Binaries::Role::Cmd;
using halyard_test::fake_tool;
using halyard_test::Holder;
using halyard_test::slurp;

class PackageLock : public halyard_test::OSFixture {
 protected:
  void SetUp() override {
    OSFixture::SetUp();
    saved_programs_ = Binaries::Rpm::PROGRAMS;
    saved_locks_ = Binaries::Rpm::LOCK_FILES;
    saved_dir_ = Cmd::LOCK_DIR;
    ::unsetenv(Cmd::PARENT_LOCK_VARIABLE.c_str());
    use_fixture("rhel9");
    Cmd::LOCK_DIR = dir / "locks";
    Binaries::Rpm::LOCK_FILES = {dir / "rpmdb.lock"};
    Binaries::Rpm::PROGRAMS = {fake_tool(dir, "rpm", "echo done; echo warned >&2")};
    // A one-second wait keeps the wait-then-raise tests short, and the "within 1 seconds" log text
    // checked below comes from this value.
    rpm.lock_timeout = 1;
  }
  void TearDown() override {
    ::unsetenv(Cmd::PARENT_LOCK_VARIABLE.c_str());
    Binaries::Rpm::PROGRAMS = saved_programs_;
    Binaries::Rpm::LOCK_FILES = saved_locks_;
    Cmd::LOCK_DIR = saved_dir_;
    OSFixture::TearDown();
  }
  // The directory is created first so a Holder can open the lock file inside it before Cmd has
  // ever made it.
  std::string held_lock() {
    std::filesystem::create_directories(Cmd::LOCK_DIR);
    return Cmd::LOCK_DIR + "/" + Binaries::Rpm::HELD_LOCK;
  }
  // The fake script writes rpm.args as its first step, so the file exists only if the program
  // actually started.
  bool ran() const { return std::filesystem::exists(dir / "rpm.args"); }

  Binaries::Rpm rpm;
  std::vector<std::string> saved_programs_, saved_locks_;
  std::string saved_dir_;
};

TEST_F(PackageLock, ChangingCommandTellsItsChildrenItHoldsTheLock) {
  auto r = rpm.cmd({"-e", "foo"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "done\nwarned\n");
  // The env file holds the lock variable, LC_ALL and DEBIAN_FRONTEND joined by '|'; while the
  // command runs, the variable names this process's pid.
  EXPECT_EQ(slurp(dir / "rpm.env"), std::to_string(::getpid()) + "|C|noninteractive");
  // The variable is set only for the command's duration and must be gone from this process once
  // cmd returns.
  EXPECT_EQ(::getenv(Cmd::PARENT_LOCK_VARIABLE.c_str()), nullptr) << "the variable outlived the lock";
  EXPECT_EQ(halyard_test::file_mode(Cmd::LOCK_DIR), 0700u);
  EXPECT_EQ(halyard_test::file_mode(held_lock()), 0600u);
}

TEST_F(PackageLock, HeldLockMakesAChangingCommandWaitThenRaise) {
  Holder other(held_lock(), /*lock=*/true);
  ASSERT_TRUE(other.ok());
  // Another process holds an exclusive flock on Cmd's lock file, so after one second the changing
  // command throws without running the script.
  EXPECT_THROW(rpm.cmd({"-i", "x.rpm"}), Halyard::Exception);
  EXPECT_FALSE(ran());
  EXPECT_NE(log().find("Waiting for the package lock"), std::string::npos) << log();
  EXPECT_NE(log().find("was not free within 1 seconds"), std::string::npos) << log();
  // A query does not need the lock.
  EXPECT_EQ(rpm.cmd({"-q", "foo"}).status, 0);
  EXPECT_TRUE(ran());
  // The empty first field shows a query neither took the lock nor advertised it to its child.
  EXPECT_EQ(slurp(dir / "rpm.env"), "|C|noninteractive");
}

TEST_F(PackageLock, PackageManagerLockFilesHeldOpenMakeItWaitThenRaise) {
  Holder rpmdb(dir / "rpmdb.lock", /*lock=*/false);
  ASSERT_TRUE(rpmdb.ok());
  // The Holder only opens rpmdb.lock without flocking it, yet get_active_locks still reports it as
  // active.
  auto active = rpm.get_active_locks();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_GE(active.begin()->second, 0);
  EXPECT_THROW(rpm.cmd({"-U", "x.rpm"}), Halyard::Exception);
  EXPECT_FALSE(ran());
}

TEST_F(PackageLock, ParentLockVariableCountsOnlyForALiveAncestor) {
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  int status;
  ::waitpid(gone, &status, 0);
  // Only this process and its parent count as live ancestors; a reaped child's pid, pid 1, a
  // number with trailing junk and an empty value are all refused.
  const std::pair<std::string, bool> cases[] = {{std::to_string(::getpid()), true},
                                                {std::to_string(::getppid()), true},
                                                {std::to_string(gone), false},
                                                {"1", false},
                                                {"12abc", false},
                                                {"", false}};
  for (const auto& [value, want] : cases) {
    ::setenv(Cmd::PARENT_LOCK_VARIABLE.c_str(), value.c_str(), 1);
    EXPECT_EQ(Cmd::parent_holds_lock(), want) << value;
  }
}

TEST_F(PackageLock, LiveAncestorsLockIsNotTakenAgain) {
  // The flocked file stands in for the lock an ancestor already holds; pointing the variable at
  // the parent makes cmd run without taking it again.
  Holder other(held_lock(), /*lock=*/true);  // as the ancestor would
  ASSERT_TRUE(other.ok());
  ::setenv(Cmd::PARENT_LOCK_VARIABLE.c_str(), std::to_string(::getppid()).c_str(), 1);
  EXPECT_EQ(rpm.cmd({"-i", "x.rpm"}).status, 0);
  // The child sees the ancestor's pid in the variable, not this process's pid.
  EXPECT_EQ(slurp(dir / "rpm.env"), std::to_string(::getppid()) + "|C|noninteractive");
  // ... but the package manager's own locks are still waited for.
  Holder rpmdb(dir / "rpmdb.lock", /*lock=*/false);
  ASSERT_TRUE(rpmdb.ok());
  EXPECT_THROW(rpm.cmd({"-i", "x.rpm"}), Halyard::Exception);
}

TEST_F(PackageLock, StaleParentLockVariableIsIgnored) {
  Holder other(held_lock(), /*lock=*/true);
  ASSERT_TRUE(other.ok());
  // Forking and reaping a child yields a pid that is certainly dead, which makes its claim stale.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  int status;
  ::waitpid(gone, &status, 0);
  ::setenv(Cmd::PARENT_LOCK_VARIABLE.c_str(), std::to_string(gone).c_str(), 1);
  EXPECT_THROW(rpm.cmd({"-i", "x.rpm"}), Halyard::Exception) << "a dead process's claim let it skip the lock";
  EXPECT_FALSE(ran());
}

TEST_F(PackageLock, CommandVariants) {
  Binaries::Rpm::PROGRAMS = {fake_tool(dir, "rpm", "echo 'line one'; echo 'line two' >&2; exit 3")};
  Binaries::Rpm failing;
  auto r = failing.cmd_but_warn_on_fail({"-q", "foo"});
  // 3 * 256 = 768 is the raw wait status for exit code 3, which is why the log shows "status 768"
  // rather than 3.
  EXPECT_EQ(r.status, 3 * 256);
  EXPECT_EQ(r.output, "line one\nline two\n");
  EXPECT_NE(log().find("status 768"), std::string::npos) << log();

  // A separate logger writing to cmd_log shows that cmd_with_logger sends the command's output and
  // its warning there.
  auto logger = Halyard::Logger::get({.no_load_from_cache = true, .alternate_logfile = dir / "cmd_log"});
  r = failing.cmd_with_logger(*logger, {"-q", "foo"});
  EXPECT_EQ(r.status, 3 * 256);
  const std::string logged = slurp(dir / "cmd_log");
  EXPECT_NE(logged.find("line two"), std::string::npos) << logged;
  EXPECT_NE(logged.find("warn"), std::string::npos) << logged;

  EXPECT_THROW(failing.run_or_die({"-q", "foo"}), Halyard::Exception);
  // run takes its arguments in a struct, and CHILD_ERROR gives back the same raw status.
  EXPECT_EQ(failing.run({.args = {"-q"}}).CHILD_ERROR(), 3 * 256);
}
