#include "Halyard/RestartSrv/Lock.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "Halyard/Exception.hpp"
#include "TestUtil.hpp"

using Halyard::RestartSrv::Lock;
using Clock = std::chrono::steady_clock;

namespace {

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Lock::LOCK_BASE = dir.path();
    Lock::_LOCK_TIMEOUT = 196;
  }
  halyard_test::TempDir dir;
};

// Child takes the lock, reports through a pipe, then holds it until told.
pid_t holder(const std::string& word, int hold_ms, int ready_fd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    try {
      Lock l(word);
      char c = 'x';
      (void)!::write(ready_fd, &c, 1);
      ::usleep(static_cast<useconds_t>(hold_ms) * 1000);
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  return pid;
}

}  // namespace

TEST_F(LockTest, SecondRunWaitsAndProceedsSoonAfterRelease) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t child = holder("exim", 800, p[1]);
  char c;
  ASSERT_EQ(::read(p[0], &c, 1), 1);
  auto start = Clock::now();
  Lock second("exim");
  double waited = std::chrono::duration<double>(Clock::now() - start).count();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GT(waited, 0.5);
  EXPECT_LT(waited, 1.6);  // the 0.8 s hold, one poll interval and slack for a loaded machine
  EXPECT_TRUE(second.held());
  ::close(p[0]);
  ::close(p[1]);
}

TEST_F(LockTest, KilledHolderFreesTheLock) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t child = holder("named", 60000, p[1]);
  char c;
  ASSERT_EQ(::read(p[0], &c, 1), 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  Lock::_LOCK_TIMEOUT = 3;
  EXPECT_NO_THROW(Lock("named"));
  ::close(p[0]);
  ::close(p[1]);
}

TEST_F(LockTest, TimesOutWithPlainFailureAndOtherServicesAreNotDelayed) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t child = holder("httpd", 60000, p[1]);
  char c;
  ASSERT_EQ(::read(p[0], &c, 1), 1);
  Lock::_LOCK_TIMEOUT = 2;
  auto start = Clock::now();
  try {
    Lock l("httpd");
    FAIL() << "lock taken while held";
  } catch (const Halyard::Exception& e) {
    EXPECT_TRUE(e.isa("Generic"));
    EXPECT_NE(e.get_string().find("httpd"), std::string::npos);
  }
  double waited = std::chrono::duration<double>(Clock::now() - start).count();
  // The limit counts whole seconds, so the wait lies between limit-1 and limit.
  EXPECT_GE(waited, 1.0);
  EXPECT_LE(waited, 3.0);
  EXPECT_NO_THROW(Lock("ftpd"));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(p[0]);
  ::close(p[1]);
}

TEST_F(LockTest, InvalidWordsFailBeforeAnyFileIsTouched) {
  for (const char* word : {"a/b", "..", ".", "x\ny", "../../etc/passwd"}) {
    try {
      Lock l(word);
      FAIL() << word;
    } catch (const Halyard::Exception& e) {
      EXPECT_TRUE(e.isa("InvalidArgument")) << word;
    }
  }
  EXPECT_THROW(Lock(""), Halyard::Exception);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(LockTest, MissingDirectoryNamesThePath) {
  Lock::LOCK_BASE = dir / "missing";
  try {
    Lock l("exim");
    FAIL();
  } catch (const Halyard::Exception& e) {
    EXPECT_NE(e.get_string().find(dir / "missing/exim"), std::string::npos);
  }
}

TEST_F(LockTest, SymlinkIsNotFollowedAndContentIsKept) {
  std::string target = dir / "target";
  halyard_test::spew(target, "keep");
  std::filesystem::create_symlink(target, dir / "exim");
  EXPECT_THROW(Lock("exim"), Halyard::Exception);
  halyard_test::spew(dir / "named", "old content");
  { Lock l("named"); }
  EXPECT_EQ(halyard_test::slurp(dir / "named"), "old content");
  EXPECT_EQ(halyard_test::slurp(target), "keep");
}

TEST_F(LockTest, ForkedChildDroppingItsCopyDoesNotUnlock) {
  Lock l("exim");
  pid_t child = ::fork();
  if (child == 0) {
    l.release();
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  int fd = ::open((dir / "exim").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);  // still held by this process
  l.release();
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

// A FIFO at the lock path blocked open() for ever, past every time limit.
// Anything but a regular file is refused at once, naming the path.
TEST_F(LockTest, PathThatIsNotARegularFileIsRefusedAtOnce) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "directory");
  std::filesystem::create_symlink("fifo", dir / "link");
  for (const char* word : {"fifo", "directory", "link"}) {
    // A child, so that a hanging open ends the case (by the alarm) instead
    // of the whole run.
    EXPECT_EXIT(
        {
          ::alarm(5);
          try {
            Lock l(word);
          } catch (const Halyard::Exception& e) {
            std::fprintf(stderr, "%s\n", e.get_string().c_str());
            std::_Exit(7);
          }
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(7), std::string("\"") + dir.path() + "/" + word + "\" is not a regular file")
        << word;
  }
}

// With the lock directory read-only (a read-only /var), opening the existing
// lock file for writing failed with EROFS and every run ended with status
// 255, --status included. flock needs no write access: the existing file is
// locked through a read-only descriptor. A missing one cannot be created
// there, and that is a clear failure. The read-only mount is made in a
// private mount namespace of a child.
TEST_F(LockTest, ReadOnlyFileSystemStillLocksAnExistingLockFile) {
  const std::string ro = dir / "ro";
  std::filesystem::create_directory(ro);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(30);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", ro.c_str(), "tmpfs", 0, "size=64k") != 0)
      std::_Exit(77);
    halyard_test::spew(ro + "/exim", "");
    if (::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) std::_Exit(77);
    Lock::LOCK_BASE = ro;
    try {
      Lock l("exim");
      if (!l.held()) std::_Exit(2);
      // The lock is real: another open file of the same path cannot take it.
      const int other = ::open((ro + "/exim").c_str(), O_RDONLY | O_CLOEXEC);
      if (other < 0 || ::flock(other, LOCK_EX | LOCK_NB) == 0) std::_Exit(3);
      l.release();
      if (::flock(other, LOCK_EX | LOCK_NB) != 0) std::_Exit(4);
    } catch (const Halyard::Exception& e) {
      std::fprintf(stderr, "%s\n", e.get_string().c_str());
      std::_Exit(5);
    }
    try {
      Lock l("missing");
      std::_Exit(6);
    } catch (const Halyard::Exception& e) {
      const std::string text = e.get_string();
      if (text.find(ro + "/missing") == std::string::npos || text.find("Read-only file system") == std::string::npos) {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::_Exit(7);
      }
    }
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed (signal " << WTERMSIG(status) << ")";
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs root and mount namespaces to make a read-only file system";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2 not held, 3 not exclusive, 4 not released, 5 existing file refused, "
                                       "6 missing file created, 7 unclear failure for the missing file";
}

TEST_F(LockTest, WaitingRunNamesTheHolderOnce) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t child = holder("dovecot", 1200, p[1]);
  char c;
  ASSERT_EQ(::read(p[0], &c, 1), 1);
  Lock::HOLDER_NOTE_AFTER = 0;
  halyard_test::CaptureFd err(2);
  Lock second("dovecot");
  const std::string said = err.finish();
  Lock::HOLDER_NOTE_AFTER = 1;
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(second.held());
  const std::string want = "Waiting for the run lock " + dir.path() + "/dovecot: it is held by PID " +
                           std::to_string(child) + " (";
  EXPECT_EQ(said.find(want), 0u) << said;
  EXPECT_NE(said.find(", user "), std::string::npos) << said;
  EXPECT_NE(said.find(", started "), std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  ::close(p[0]);
  ::close(p[1]);
}
