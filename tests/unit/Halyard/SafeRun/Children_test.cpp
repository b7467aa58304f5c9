#include "Halyard/SafeRun/Children.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "ProcTestUtil.hpp"

namespace Children = Halyard::SafeRun::Children;

namespace {
// True once the process ignores TERM (its shell has set the trap).
bool ignores_term(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    const std::string status = halyard_test::slurp("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("SigIgn:\t");
    if (at != std::string::npos && (std::stoull(status.substr(at + 8, 16), nullptr, 16) >> (SIGTERM - 1)) & 1)
      return true;
    ::usleep(10000);
  }
  return false;
}

bool reaped(pid_t pid) {
  errno = 0;
  return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}
}  // namespace

// What the TERM handler does: listed helpers end (a TERM-ignoring one by
// KILL after the grace), are reaped and forgotten; others are left alone.
TEST(SafeRunChildren, EndAllEndsListedHelpersOnly) {
  const pid_t plain = halyard_test::spawn({"/bin/sleep", "30"});
  const pid_t stubborn = halyard_test::spawn({"/bin/sh", "-c", "trap '' TERM; while :; do sleep 0.1; done"});
  const pid_t daemon = halyard_test::spawn({"/bin/sleep", "30"});
  Children::add(plain);
  Children::add(stubborn);
  ASSERT_TRUE(ignores_term(stubborn));
  Children::end_all(0.5);
  EXPECT_TRUE(reaped(plain));
  EXPECT_TRUE(reaped(stubborn));
  EXPECT_FALSE(Children::listed(plain));
  EXPECT_FALSE(Children::listed(stubborn));
  EXPECT_EQ(::waitpid(daemon, nullptr, WNOHANG), 0) << "an unlisted child was ended";
  ::kill(daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
}

TEST(SafeRunChildren, ReapUntilGivesUpAtTheDeadlineAndLeavesTheChildListed) {
  const pid_t pid = halyard_test::spawn({"/bin/sleep", "30"});
  Children::add(pid);
  auto status = Children::reap_until(pid, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  EXPECT_FALSE(status);
  EXPECT_TRUE(Children::listed(pid));
  ::kill(pid, SIGKILL);
  status = Children::reap_until(pid, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_FALSE(Children::listed(pid));
  EXPECT_TRUE(reaped(pid));
}
