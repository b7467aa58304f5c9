#include "Halyard/RestartSrv/Lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "Halyard/Exception.hpp"
#include "Halyard/Proc/Describe.hpp"
#include "Halyard/Proc/Locks.hpp"
#include "Halyard/Term/Warning.hpp"

namespace Halyard::RestartSrv {
namespace {

bool valid_lock_word(std::string_view w) {
  if (w.empty() || w == "." || w == ".." || w.size() > 255) return false;
  for (unsigned char c : w)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

std::string fd_path(int fd) {
  char buf[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : link;
}

[[noreturn]] void not_a_regular_file(const std::string& path) {
  throw Exception::create_raw("Generic", "The run lock file \"" + path +
                                             "\" is not a regular file; remove it or replace it with a plain file.");
}

// A run that waits says why, once: the holder's PID, command line and start.
// A holder that cannot be named (gone meanwhile, in another PID namespace,
// the lock kept by a child of an ended run) leaves the wait silent.
void say_who_holds(int fd) {
  for (pid_t pid : Proc::Locks::holders_of(fd)) {
    if (auto p = Proc::Describe::process(pid)) {
      Term::warning("Waiting for the run lock " + fd_path(fd) + ": it is held by " + Proc::Describe::one_line(*p) +
                    ".");
      return;
    }
  }
}

}  // namespace

std::string Lock::get_run_lock_file_for_service(std::string_view service) {
  if (!valid_lock_word(service))
    throw Exception::create("InvalidArgument",
                            {{"message", "\"" + std::string(service) + "\" is not a valid service name for a run lock."}});
  return LOCK_BASE + "/" + std::string(service);
}

bool Lock::_wait_for_ex_lock(int fd, int limit) {
  // Elapsed time, not the wall clock: a clock stepped forward must not end
  // the wait at once, nor one stepped back make it last an hour.
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::seconds(limit);
  const auto said_after = Clock::now() + std::chrono::seconds(HOLDER_NOTE_AFTER);
  bool said = false;
  while (Clock::now() < end) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      throw Exception::create(
          "IO::FlockError", {{"path", fd_path(fd)}, {"error", errno_text(err)}, {"operation", "LOCK_EX|LOCK_NB"}});
    }
    if (!said && std::chrono::steady_clock::now() >= said_after) {
      said = true;
      say_who_holds(fd);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(_POLL_INTERVAL));
  }
  return false;
}

Lock::Lock(std::string_view service) {
  if (service.empty()) throw Exception::create_raw("Generic", "A run lock needs a service name.");
  path_ = get_run_lock_file_for_service(service);
  // No O_TRUNC: nobody reads the content, and a lock file is never rewritten.
  // O_NONBLOCK: whatever sits at the path must not hold the run up in open()
  // (a FIFO without a reader would block it for ever).
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd_ < 0 && (errno == EROFS || errno == EACCES || errno == EPERM)) {
    // flock needs no write access: a lock file that exists on a read-only
    // file system (or one root may not write) still serializes the runs.
    // A missing one cannot be made there, and that failure is reported.
    const int write_err = errno;
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd_ < 0 && errno == ENOENT) errno = write_err;
  }
  if (fd_ < 0) {
    int err = errno;
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) not_a_regular_file(path_);
    throw Exception::create_raw("Generic", "The system failed to open the run lock file \"" + path_ +
                                               "\": " + errno_text(err));
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    not_a_regular_file(path_);
  }
  owner_ = ::getpid();
  bool locked = false;
  try {
    locked = _wait_for_ex_lock(fd_, _LOCK_TIMEOUT);
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
  if (!locked) {
    ::close(fd_);
    fd_ = -1;
    throw Exception::create_raw("Generic", "Another run for the service \"" + std::string(service) +
                                               "\" held its lock for too long; giving up after " +
                                               std::to_string(_LOCK_TIMEOUT) + " seconds.");
  }
}

Lock::~Lock() { release(); }

int Lock::release() {
  if (fd_ < 0) return 1;
  // A forked child only closes its copy; the lock stays with the process that took it.
  if (::getpid() == owner_ && ::flock(fd_, LOCK_UN) != 0) {
    int err = errno;
    Term::warning("warning: failed to unlock descriptor " + std::to_string(fd_) + ": " + errno_text(err));
  }
  ::close(fd_);
  fd_ = -1;
  return 1;
}

}  // namespace Halyard::RestartSrv
