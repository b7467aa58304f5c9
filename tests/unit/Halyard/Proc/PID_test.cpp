#include "Halyard/Proc/PID.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <functional>

#include "FakeProc.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/Proc/PidFile.hpp"
#include "Halyard/Unix/PID/Tiny.hpp"
#include "ProcTestUtil.hpp"

using Halyard::Proc::PID;

TEST(ProcPID, RefusesInvalidPids) {
  for (const char* bad : {"", "0", "00", "12a", "abc", "-5", " 42", "99999999999"}) {
    try {
      PID p{std::string(bad)};
      ADD_FAILURE() << "accepted \"" << bad << '"';
    } catch (const Halyard::Exception& e) {
      EXPECT_TRUE(e.isa("InvalidParameter")) << bad << ": " << e.kind();
    }
  }
}

TEST(ProcPID, MissingProcessRaisesEnded) {
  halyard_test::FakeProc proc;  // empty table
  try {
    PID p{std::string("4242")};
    ADD_FAILURE();
  } catch (const Halyard::Exception& e) {
    EXPECT_TRUE(e.isa("Process::Ended")) << e.kind();
  }
}

TEST(ProcPID, PinsARealChildUntilItEnds) {
  halyard_test::TempDir dir;
  halyard_test::Children kids;
  std::string prog = halyard_test::unique_sleep(dir);
  pid_t child = kids.add(halyard_test::spawn({prog, "30"}));
  ASSERT_TRUE(halyard_test::wait_for_cmdline(child, prog + " 30"));

  PID p(child);
  EXPECT_EQ(p.pid(), child);
  EXPECT_TRUE(p.is_running());
  EXPECT_EQ(p.uid(), ::geteuid());
  EXPECT_EQ(p.cmdline(), (std::vector<std::string>{prog, "30"}));
  EXPECT_NE(std::string("RS").find(p.state()), std::string::npos) << p.state();
  EXPECT_GE(p.elapsed_time(), 0);
  EXPECT_LE(p.elapsed_time(), 5);

  halyard_test::kill_and_reap(child);
  EXPECT_FALSE(p.is_running());
  EXPECT_EQ(p.cmdline().size(), 2u);  // read once and kept
  EXPECT_THROW(p.state(), Halyard::Exception);
}

// A reused PID is a different process: its start time differs.
TEST(ProcPID, ReusedPidIsNotRunning) {
  halyard_test::FakeProc proc;
  proc.add({.pid = 4242, .cmdline = std::string("old\0", 4), .comm = "a) (b", .state = 'S', .starttime = 1000});
  PID p{std::string("4242")};
  EXPECT_TRUE(p.is_running());
  EXPECT_EQ(p.state(), 'S');  // after the last ")", even with ") (" in the name
  EXPECT_EQ(p.ctime(), 1000u);
  std::filesystem::remove_all(proc.dir() / "4242");
  proc.add({.pid = 4242, .cmdline = std::string("new\0", 4), .starttime = 2000});
  EXPECT_FALSE(p.is_running());
}

// Owner and command line were read lazily without checking that the PID
// still belonged to the pinned process: a reused PID answered for it.
TEST(ProcPID, LazyReadsOfAReusedPidRaiseEnded) {
  struct Case {
    const char* what;
    std::function<void(PID&)> read;
  } cases[] = {{"cmdline", [](PID& p) { (void)p.cmdline(); }}, {"uid", [](PID& p) { (void)p.uid(); }}};
  for (const auto& c : cases) {
    halyard_test::FakeProc proc;
    proc.add({.pid = 4242, .cmdline = std::string("old\0", 4), .starttime = 1000});
    PID p{std::string("4242")};
    std::filesystem::remove_all(proc.dir() / "4242");
    proc.add({.pid = 4242, .cmdline = std::string("intruder\0", 9), .starttime = 2000});
    try {
      c.read(p);
      ADD_FAILURE() << c.what << " answered for the process that took the PID over";
    } catch (const Halyard::Exception& e) {
      EXPECT_TRUE(e.isa("Process::Ended")) << c.what << ": " << e.kind();
    }
  }
}

// A zombie keeps its PID and start time until it is reaped, but it has ended:
// a stop that ended the daemon was reported as a failure while its parent
// had not reaped it yet.
TEST(ProcPID, ZombieIsNotRunning) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  PID p(child);  // pinned while it may still run
  auto zombie = [&] {
    try {
      return p.state() == 'Z';
    } catch (const Halyard::Exception&) {
      return false;
    }
  };
  for (int i = 0; i < 500 && !zombie(); ++i) ::usleep(2000);
  ASSERT_TRUE(zombie());
  EXPECT_FALSE(p.is_running());
  EXPECT_FALSE(Halyard::Proc::PidFile::runs(child));
  EXPECT_FALSE(Halyard::Unix::PID::Tiny::is_running(child));
  EXPECT_TRUE(Halyard::Proc::PidFile::runs(::getpid()));
  EXPECT_TRUE(Halyard::Unix::PID::Tiny::is_running(::getpid()));
  ::waitpid(child, nullptr, 0);
}

// A daemon whose main thread called pthread_exit() shows Z in its stat while
// its other threads run on: it was called ended, so the status said down, the
// stop said stopped without a signal and a restart started a second copy.
// Only a whole thread group that has ended is a process that has ended.
TEST(ProcPID, MainThreadEndedWhileOthersRunIsRunning) {
  pid_t child = ::fork();
  if (child == 0) {
    pthread_t t;
    if (::pthread_create(&t, nullptr, [](void*) -> void* { for (;;) ::pause(); }, nullptr) != 0) ::_exit(1);
    // pthread_exit() would unwind through the test framework's handlers:
    // the thread-only exit call ends the main thread the same way.
    ::syscall(SYS_exit, 0);
  }
  ASSERT_GT(child, 0);
  PID p(child);
  auto main_ended = [&] {
    try {
      return p.state() == 'Z';
    } catch (const Halyard::Exception&) {
      return false;
    }
  };
  for (int i = 0; i < 500 && !main_ended(); ++i) ::usleep(2000);
  ASSERT_TRUE(main_ended());
  EXPECT_TRUE(p.is_running());
  EXPECT_TRUE(Halyard::Proc::PidFile::runs(child));
  EXPECT_TRUE(Halyard::Unix::PID::Tiny::is_running(child));
  // The main thread's exe link is empty now; a running thread's names it.
  EXPECT_EQ(Halyard::Proc::PidFile::executable(child), Halyard::Proc::PidFile::executable(::getpid()));
  const auto verdict = Halyard::Proc::PidFile::judge(child, Halyard::Proc::PidFile::Content{}, {.service = "x"});
  EXPECT_TRUE(verdict.running);
  EXPECT_NE(verdict.what_runs.find(Halyard::Proc::PidFile::executable(::getpid())), std::string::npos)
      << verdict.what_runs;

  // Once every thread has ended it is a zombie like any other.
  ::kill(child, SIGKILL);
  for (int i = 0; i < 500 && Halyard::Proc::PidFile::runs(child); ++i) ::usleep(2000);
  EXPECT_FALSE(Halyard::Proc::PidFile::runs(child));
  EXPECT_FALSE(p.is_running());
  EXPECT_FALSE(Halyard::Proc::PidFile::judge(child, Halyard::Proc::PidFile::Content{}, {.service = "x"}).running);
  ::waitpid(child, nullptr, 0);
}
