#include "Halyard/Sys/UserOutput.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

#include "Halyard/Sys/Signals.hpp"

namespace UserOutput = Halyard::Sys::UserOutput;

namespace {

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  // Fills the pipe (made as small as the system allows) without blocking.
  void fill() {
    ::fcntl(write, F_SETPIPE_SZ, 4096);
    const int flags = ::fcntl(write, F_GETFL);
    ::fcntl(write, F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(write, block.data(), block.size()) > 0) {
    }
    ::fcntl(write, F_SETFL, flags);
  }
  std::string drain() {
    const int flags = ::fcntl(read, F_GETFL);
    ::fcntl(read, F_SETFL, flags | O_NONBLOCK);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::fcntl(read, F_SETFL, flags);
    return got;
  }
};

class UserOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UserOutput::reset();
    saved_limit_ = UserOutput::STALL_LIMIT_MS;
    UserOutput::STALL_LIMIT_MS = 200;
  }
  void TearDown() override {
    UserOutput::STALL_LIMIT_MS = saved_limit_;
    UserOutput::reset();
  }
  // The tool ignores SIGPIPE for good; here only while a test runs.
  Halyard::Sys::ScopedSignal no_sigpipe_{SIGPIPE, SIG_IGN};
  int saved_limit_ = 0;
};

}  // namespace

// `restartsrv_X | head -c 16` ended the run with SIGPIPE between the stop and
// the start; a reader that stopped reading or a full disk held it or failed
// it. Each output that goes away fails the write quietly, in bounded time.
TEST_F(UserOutputTest, AnOutputThatGoesAwayFailsQuietlyInBoundedTime) {
  struct Case {
    const char* what;
    std::function<int(Pipe&)> output;  // the descriptor to write to
    int error;
  };
  const Case cases[] = {
      {"a pipe whose reader is gone",
       [](Pipe& p) {
         ::close(p.read);
         p.read = -1;
         return p.write;
       },
       EPIPE},
      {"a pipe nobody reads, full",
       [](Pipe& p) {
         p.fill();
         return p.write;
       },
       ETIMEDOUT},
      {"a full device", [](Pipe&) { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }, ENOSPC},
  };
  for (const auto& c : cases) {
    UserOutput::reset();
    Pipe pipe;
    const int fd = c.output(pipe);
    ASSERT_GE(fd, 0) << c.what;
    errno = 12345;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(UserOutput::write(fd, "Restarting demo ...\n")) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2)) << c.what;
    EXPECT_EQ(errno, 12345) << c.what;
    EXPECT_EQ(UserOutput::failure(fd), c.error) << c.what;
    EXPECT_FALSE(UserOutput::write(fd, "done\n")) << c.what;
    if (fd != pipe.write) ::close(fd);
  }
}

// Once an output has failed, the rest of the run's lines must not turn up
// in it with a hole in the middle (a reader that resumes reading, a disk
// with room again): nothing more is written to it.
TEST_F(UserOutputTest, NothingMoreIsWrittenAfterAFailure) {
  Pipe pipe;
  pipe.fill();
  EXPECT_FALSE(UserOutput::write(pipe.write, "lost line\n"));
  EXPECT_EQ(pipe.drain().find("lost"), std::string::npos);
  EXPECT_FALSE(UserOutput::write(pipe.write, "later line\n"));
  EXPECT_EQ(pipe.drain(), "");
}

// Standard output and error on one terminal or pipe die together: after the
// one failed, the other is not written to (nor waited on) either.
TEST_F(UserOutputTest, AFailureCountsForEveryOutputOnTheSameFile) {
  Pipe pipe, other;
  const int copy = ::fcntl(pipe.write, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(copy, 0);
  EXPECT_TRUE(UserOutput::write(copy, "a\n"));
  EXPECT_TRUE(UserOutput::write(other.write, "b\n"));
  ::close(pipe.read);
  pipe.read = -1;
  EXPECT_FALSE(UserOutput::write(pipe.write, "c\n"));
  EXPECT_EQ(UserOutput::failure(copy), EPIPE);
  EXPECT_EQ(UserOutput::failure(other.write), 0);
  EXPECT_TRUE(UserOutput::write(other.write, "d\n"));
  EXPECT_EQ(other.drain(), "b\nd\n");
  ::close(copy);
}

// A working output gets everything, in pieces or not, and a non-blocking
// description the caller handed down is waited on rather than given up.
TEST_F(UserOutputTest, AWorkingOutputGetsEverything) {
  Pipe pipe;
  const int flags = ::fcntl(pipe.write, F_GETFL);
  ::fcntl(pipe.write, F_SETFL, flags | O_NONBLOCK);
  const std::string text(200 * 1024, 'y');
  const pid_t reader = ::fork();
  if (reader == 0) {
    ::close(pipe.write);
    char buf[8192];
    size_t total = 0;
    ssize_t n;
    while ((n = ::read(pipe.read, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
    ::_exit(total == text.size() ? 0 : 1);
  }
  ::close(pipe.read);
  pipe.read = -1;
  EXPECT_TRUE(UserOutput::write(pipe.write, text));
  ::close(pipe.write);
  pipe.write = -1;
  int status = 0;
  ::waitpid(reader, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
