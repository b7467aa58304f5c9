/*
 * Tests fast_closefds, which closes every descriptor above stderr except those it is asked to
 * keep. The test runs in a forked child so the runner's own descriptors are unaffected, and the
 * exit code is a bitmask of the checks that failed.
 */
#include "Halyard/CloseFDs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Halyard::CloseFDs {
namespace {

// F_GETFD fails only when fd is not an open descriptor.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The closing happens in a child, which reports through its exit code which
// descriptors were wrong.
TEST(FastCloseFds, ClosesEverythingAboveStderrExceptTheKeptOnes) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open("/dev/null", O_RDONLY);
    // 100 lies outside the 0 to 15 range of the bitmask, so a setup failure is not mistaken for a
    // check failure.
    if (fd < 0 || ::dup2(fd, 40) != 40 || ::dup2(fd, 41) != 41 || ::dup2(fd, 1000) != 1000) ::_exit(100);
    // The keep list includes a duplicate (41) and a standard descriptor (2), and neither may
    // disturb the result.
    fast_closefds({41, 2, 41});
    int code = 0;
    if (!is_open(0) || !is_open(1) || !is_open(2)) code |= 1;
    if (is_open(fd) || is_open(40) || is_open(1000)) code |= 2;
    if (!is_open(41)) code |= 4;
    // With no keep list, 41 is closed as well.
    fast_closefds();
    if (is_open(41)) code |= 8;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace Halyard::CloseFDs
