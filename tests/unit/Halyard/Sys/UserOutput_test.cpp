#include "Halyard/Sys/UserOutput.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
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

namespace {

// A terminal nobody reads, filled until it took nothing more, then read by
// one byte: it says it can take more, yet a write larger than its room waits
// in the kernel for the rest.
struct StuckTerminal {
  int master = -1, slave = -1;
  StuckTerminal() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    const int flags = ::fcntl(slave, F_GETFL);
    ::fcntl(slave, F_SETFL, flags | O_NONBLOCK);
    const std::string block(256, 'x');
    // The kernel moves what was written on to the reader's side in the
    // background: full means full after a pause too.
    for (bool took = true; took;) {
      took = false;
      while (::write(slave, block.data(), block.size()) > 0) took = true;
      ::usleep(20000);
    }
    char one;
    (void)!::read(master, &one, 1);
    ::usleep(20000);
    ::fcntl(slave, F_SETFL, flags);
  }
  ~StuckTerminal() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  bool says_writable() const {
    struct pollfd p {slave, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
  }
};

int g_stuck_fd = -1;
// More than the terminal holds: only a reader could take it all.
const std::string g_record(64 * 1024, 'r');

extern "C" void write_record_and_exit(int) {
  const bool wrote = UserOutput::write(g_stuck_fd, g_record);
  ::_exit(!wrote && UserOutput::failure(g_stuck_fd) == ETIMEDOUT ? 0 : 1);
}

}  // namespace

// A run over SSH whose session stopped being read blocked for ever in a write
// to the terminal, past the stall limit: with --json, the TERM handler's
// record too, so the run never ended and kept its lock. Each write ends by
// its deadline, from the run and from a signal handler alike, even when the
// caller handed the tool SIGALRM blocked.
TEST_F(UserOutputTest, AWriteToATerminalNobodyReadsEndsByItsDeadline) {
  struct Case {
    const char* what;
    bool from_handler;
  };
  for (const Case c : {Case{"from the run", false}, Case{"from the TERM handler, SIGALRM blocked", true}}) {
    StuckTerminal tty;
    ASSERT_GE(tty.slave, 0) << "no pseudo-terminal";
    ASSERT_TRUE(tty.says_writable()) << "the terminal has no room left at all";
    const auto began = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      g_stuck_fd = tty.slave;
      if (!c.from_handler) write_record_and_exit(0);
      sigset_t alarm;
      sigemptyset(&alarm);
      sigaddset(&alarm, SIGALRM);
      ::sigprocmask(SIG_BLOCK, &alarm, nullptr);
      ::signal(SIGTERM, write_record_and_exit);
      ::raise(SIGTERM);
      ::_exit(2);
    }
    // Before the timer, the child never came back: it is ended here.
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - began < std::chrono::seconds(5))
      ::usleep(10000);
    if (done == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << c.what << ": the write was still waiting after 5 s (limit 0.2 s)";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": status " << status;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2)) << c.what;
  }
}
