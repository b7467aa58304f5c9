#include "Halyard/Proc/Locks.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Halyard/OS/Fixture.hpp"
#include "TestUtil.hpp"

using namespace Halyard::Proc::Locks;

namespace {

std::vector<Entry> fixture(const std::string& name) {
  return parse(halyard_test::slurp(halyard_test::fixtures_dir() + "/proc-locks/" + name));
}

}  // namespace

TEST(ProcLocks, ParsesDeviceNumbersInHexAndTheInodeInDecimal) {
  const auto e = fixture("mixed");
  ASSERT_EQ(e.size(), 8u);
  EXPECT_EQ(e[1].type, "FLOCK");
  EXPECT_FALSE(e[1].waiting);
  EXPECT_EQ(e[1].pid, 4365);
  EXPECT_EQ(e[1].major, 0xfeu);
  EXPECT_EQ(e[1].minor, 0u);
  EXPECT_EQ(e[1].inode, 10957930ull);
  EXPECT_TRUE(e[2].waiting);
  EXPECT_EQ(e[2].pid, 4385);
  // Open file description locks have no PID; a number beyond pid_t is none.
  EXPECT_FALSE(e[3].pid.has_value());
  EXPECT_FALSE(e[7].pid.has_value());
  // Major and minor wider than two hex digits.
  EXPECT_EQ(e[4].major, 0x103u);
  EXPECT_EQ(e[4].minor, 0x1a5u);
  EXPECT_EQ(e[4].inode, 42ull);
}

TEST(ProcLocks, HoldersAreHeldFlocksOnThatDeviceAndInodeOnly) {
  const auto e = fixture("mixed");
  struct Case {
    unsigned major, minor;
    unsigned long long inode;
    std::vector<pid_t> want;
  } cases[] = {
      // The waiter (->), the POSIX lock and the lock of another device with
      // the same inode are not holders of fe:00:10957930.
      {0xfe, 0x00, 10957930, {4365}},
      {0xfe, 0x01, 10957930, {5001}},
      {0x103, 0x1a5, 42, {977}},
      {0x08, 0x01, 1234, {}},  // POSIX only
      {0xfe, 0x00, 77, {}},    // a lease
      {0xfe, 0x00, 555, {}},   // no valid PID
      {0xfe, 0x00, 1095793, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(flock_holders(e, c.major, c.minor, c.inode), c.want)
        << std::hex << c.major << ":" << c.minor << ":" << std::dec << c.inode;
  EXPECT_EQ(flock_holders_any_device(e, 10957930), (std::vector<pid_t>{4365, 5001}));
}

TEST(ProcLocks, MalformedLinesAreSkipped) {
  const auto e = fixture("malformed");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].pid, 700);
  EXPECT_EQ(flock_holders(e, 0xfe, 0, 10957930), (std::vector<pid_t>{700}));
}

TEST(ProcLocks, RealHolderIsFoundAndAWaiterIsNot) {
  halyard_test::TempDir dir;
  const std::string path = dir / "lock";
  halyard_test::spew(path, "");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char c = 'x';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(holders_of(fd), std::vector<pid_t>{child});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Its holder gone, the lock is free and nobody is named.
  EXPECT_TRUE(holders_of(fd).empty());
  ::close(fd);
  ::close(ready[0]);
  ::close(ready[1]);
}
