#include "Halyard/Sys/Setsid.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "Halyard/ForkAsync.hpp"
#include "Halyard/Global.hpp"
#include "Halyard/Sys/Fd.hpp"
#include "TestUtil.hpp"

namespace Setsid = Halyard::Sys::Setsid;

namespace {
// "pid sid ppid" of the detached process, written by it.
std::string identity() {
  return std::to_string(::getpid()) + " " + std::to_string(::getsid(0)) + " " + std::to_string(::getppid());
}
}  // namespace

TEST(FullDaemonize, KeepParentWaitsAndPassesTheExitCode) {
  halyard_test::TempDir tmp;
  std::string file = tmp / "id";
  pid_t me = ::getpid();
  pid_t intermediate = Setsid::full_daemonize({.keep_parent = true});
  if (intermediate == 0) {
    // The detached process: never return into the test.
    halyard_test::spew(file, identity());
    ::_exit(3);
  }
  EXPECT_EQ(::getpid(), me);
  EXPECT_EQ(Halyard::Global::last_child_status(), 3 << 8);
  pid_t pid = 0, sid = 0;
  std::sscanf(halyard_test::slurp(file).c_str(), "%d %d", &pid, &sid);
  // A new session led by the intermediate process, which has gone: the
  // detached process can never acquire a controlling terminal.
  EXPECT_EQ(sid, intermediate);
  EXPECT_NE(sid, ::getsid(0));
  EXPECT_NE(pid, intermediate);
}

TEST(FullDaemonize, WithoutKeepParentTheCallerExitsAtOnce) {
  halyard_test::TempDir tmp;
  std::string file = tmp / "id";
  // The caller is itself a throw-away child, since it exits.
  pid_t caller = Halyard::ForkAsync::do_in_child([&] {
    if (Setsid::full_daemonize() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Generous: the intermediate process (the session's leader) has only
      // to exit; one that stays on is what the test is about.
      for (int i = 0; i < 250 && ::getppid() == ::getsid(0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      halyard_test::spew(file + ".tmp", identity());
      ::rename((file + ".tmp").c_str(), file.c_str());
      ::_exit(0);
    }
    ::_exit(99);  // never reached: the caller has exited
  });
  int status = Halyard::Sys::wait_for(caller);
  EXPECT_EQ(status, 0);
  for (int i = 0; i < 1500 && halyard_test::slurp(file).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pid_t pid = 0, sid = 0, ppid = 0;
  ASSERT_EQ(std::sscanf(halyard_test::slurp(file).c_str(), "%d %d %d", &pid, &sid, &ppid), 3);
  EXPECT_NE(sid, ::getsid(0));
  EXPECT_NE(sid, pid);
  // Re-parented: the session's leader (whose PID is the session's) has gone
  // as the caller has, and left the detached process to the system.
  EXPECT_NE(ppid, sid) << "the intermediate process " << sid << " still runs as the detached process's parent";
}

namespace {
// A caller, as the tool runs an init script: it takes `lock`, detaches
// `argv` keeping itself as the waiting parent, and is then the test's to
// kill. The command's PID is known once it runs (-1 if it never did).
struct LockedCaller {
  pid_t caller = -1;
  pid_t command = -1;
};
LockedCaller start_locked_caller(const std::string& lock, std::vector<const char*> argv) {
  argv.push_back(nullptr);
  int ids[2];
  if (::pipe2(ids, O_CLOEXEC) != 0) return {};
  LockedCaller run;
  run.caller = Halyard::ForkAsync::do_in_child([&] {
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    if (Setsid::full_daemonize({.keep_parent = true}) == 0) {
      const std::string pid = std::to_string(::getpid()) + "\n";
      (void)!::write(ids[1], pid.data(), pid.size());
      ::execv(argv[0], const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::_exit(0);
  });
  ::close(ids[1]);
  char buf[32] = {};
  if (::read(ids[0], buf, sizeof buf - 1) > 0) run.command = std::atoi(buf);
  ::close(ids[0]);
  return run;
}
}  // namespace

// Regression: a run killed while its init script ran left the waiting
// intermediate process behind, holding the run lock it shared with the tool
// (the next run waited for the script to end) and leaving the script to act
// beside the next run.
TEST(FullDaemonize, KilledWaitingCallerTakesTheDetachedCommandAndItsFilesWithIt) {
  halyard_test::TempDir tmp;
  const std::string lock = tmp / "lock";
  const auto [caller, command] = start_locked_caller(lock, {"/bin/sleep", "60"});
  ASSERT_GT(command, 0);
  // The command has become sleep before the caller goes.
  const std::string comm = "/proc/" + std::to_string(command) + "/comm";
  for (int i = 0; i < 1500 && halyard_test::slurp(comm) != "sleep\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (halyard_test::slurp(comm) != "sleep\n") {
    // The caller's death ends whatever the command became.
    ::kill(caller, SIGKILL);
    (void)Halyard::Sys::wait_for(caller);
    FAIL() << "the detached command " << command << " never became sleep";
  }
  ::kill(caller, SIGKILL);
  (void)Halyard::Sys::wait_for(caller);

  // Generous bounds: the ending is the behaviour under test, not its speed.
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CLOEXEC);
  bool lock_free = false, command_gone = false;
  for (int i = 0; i < 250 && !(lock_free && command_gone); ++i) {
    lock_free = lock_free || ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    const std::string stat = halyard_test::slurp("/proc/" + std::to_string(command) + "/stat");
    const auto state = stat.rfind(") ");
    command_gone = stat.empty() || (state != std::string::npos && stat[state + 2] == 'Z');
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
  if (!command_gone) ::kill(command, SIGKILL);
  EXPECT_TRUE(lock_free) << "the caller's lock is still held after it was killed";
  EXPECT_TRUE(command_gone) << "the detached command " << command << " outlived its killed caller";
}

namespace {
// The live (not zombie) processes of process group `pgid`, from /proc.
int live_in_group(pid_t pgid) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = halyard_test::slurp("/proc/" + name + "/stat");
    const auto close = stat.rfind(") ");
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid && state != 'Z')
      ++n;
  }
  return n;
}
}  // namespace

// Regression: an init script that ignores TERM (and its child, which
// inherits that) ran on after the tool was KILLed, acting beside the next
// run. The script's group gets KILL after a grace time, and the caller's
// lock stays held until the group is gone.
TEST(FullDaemonize, KilledCallerEndsACommandThatIgnoresTermAndHoldsTheLockUntilThen) {
  halyard_test::TempDir tmp;
  const std::string lock = tmp / "lock";
  // The trailing ":" keeps the shell from exec'ing sleep: two processes.
  const auto [caller, command] = start_locked_caller(lock, {"/bin/sh", "-c", "trap '' TERM; sleep 60; :"});
  ASSERT_GT(command, 0);
  const pid_t group = ::getpgid(command);
  ASSERT_GT(group, 0);
  // The shell and its sleep both run before the caller goes.
  for (int i = 0; i < 1500 && live_in_group(group) < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (const int live = live_in_group(group); live != 3) {
    ::kill(-group, SIGKILL);
    ::kill(caller, SIGKILL);
    (void)Halyard::Sys::wait_for(caller);
    FAIL() << live << " live processes in group " << group << ", expected the intermediate, shell and sleep";
  }
  ::kill(caller, SIGKILL);
  (void)Halyard::Sys::wait_for(caller);

  // Generous bounds: the ending is the behaviour under test, not its speed.
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CLOEXEC);
  bool lock_free = false, gone = false, free_too_early = false;
  for (int i = 0; i < 1500 && !(lock_free && gone); ++i) {
    const bool was_gone = live_in_group(group) == 0;
    if (!lock_free && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      lock_free = true;
      free_too_early = !was_gone && live_in_group(group) > 0;
    }
    gone = was_gone || live_in_group(group) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
  if (!gone) ::kill(-group, SIGKILL);
  EXPECT_TRUE(gone) << "the command's group " << group << " outlived its killed caller";
  EXPECT_TRUE(lock_free) << "the caller's lock is still held after the group ended";
  EXPECT_FALSE(free_too_early) << "the lock was free while the command's group still ran";
}
