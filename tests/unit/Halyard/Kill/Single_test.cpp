/*
 * Tests Halyard::Kill::Single::kill_and_reap against real shell children and checks the status it
 * returns. A child that dies on TERM must end quickly. A child that ignores TERM must get KILL
 * only after the grace time. A PID that is not our child must give -1.
 */
#include "Halyard/Kill/Single.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

// The child runs the script through /bin/sh and exits with 127 if exec fails.
pid_t start(const char* script) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST(KillSingle, TermEndsAnOrdinaryChildAndItIsReaped) {
  pid_t pid = start("exec sleep 30");
  ::usleep(50000);
  auto t0 = std::chrono::steady_clock::now();
  int status = Halyard::Kill::Single::kill_and_reap(pid, 5);
  EXPECT_LT(seconds(t0), 2.0);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // ECHILD here shows that kill_and_reap already reaped the child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(KillSingle, ChildIgnoringTermGetsKillAfterGrace) {
  pid_t pid = start("trap '' TERM; while :; do sleep 0.05; done");
  ::usleep(100000);  // let the shell install its trap
  auto t0 = std::chrono::steady_clock::now();
  int status = Halyard::Kill::Single::kill_and_reap(pid, 0.3);
  double took = seconds(t0);
  // TERM is ignored, so KILL can come no sooner than the 0.3 s grace.
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 2.0);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(KillSingle, NotOurChildAnswersMinusOne) {
  // PID 0 is never a child of this process.
  EXPECT_EQ(Halyard::Kill::Single::kill_and_reap(0, 0.1), -1);
}
