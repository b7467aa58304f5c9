/*
 * Thin wrappers over descriptor system calls. Failures of pipe creation, duplication and flag
 * changes throw through fail; close, write and wait errors are returned as errno values or -1 for
 * the caller to judge.
 */
#include "Halyard/Sys/Fd.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "Halyard/Exception.hpp"

namespace Halyard::Sys {
namespace {
[[noreturn]] void fail(const char* call, int err) {
  // The error number is taken as an argument, evaluated at the failing call before the exception
  // is built.
  throw Exception::create("SystemCallFailed", {{"call", call}, {"error", errno_text(err)}});
}
}  // namespace

int UniqueFd::reset(int fd) {
  int err = 0;
  // close(2) must not be retried on EINTR on Linux: the descriptor is gone.
  if (fd_ >= 0 && ::close(fd_) != 0 && errno != EINTR) err = errno;
  // The new descriptor is taken even when closing the old one failed; the error is only reported.
  fd_ = fd;
  return err;
}

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2", errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

UniqueFd dup_above_stdio(int fd) {
  // F_DUPFD_CLOEXEC picks the lowest free number at or above 3.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) fail("fcntl(F_DUPFD_CLOEXEC)", errno);
  return UniqueFd(copy);
}

void set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) fail("fcntl(F_GETFL)", errno);
  int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // The set call is skipped when the flag already has the wanted state.
  if (want != flags && ::fcntl(fd, F_SETFL, want) != 0) fail("fcntl(F_SETFL)", errno);
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN on a non-blocking descriptor is not retried; it is returned like any other error.
      return errno;
    }
    // A short write leaves the rest of the view for the next pass.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int wait_for(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    // Any other outcome answers -1, ECHILD for a pid that is not a child among them.
    return -1;
  }
}

}  // namespace Halyard::Sys
