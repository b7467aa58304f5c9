#include "Halyard/Logger/Files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace Halyard::LogFiles {

namespace {

// A FIFO opened without O_NONBLOCK would wait for a reader, and a device
// would take our log lines: only a regular file is a log. The flag is cleared
// again for the writes.
int keep_if_regular(int fd) {
  struct stat st {};
  const int stat_err = ::fstat(fd, &st) != 0 ? errno : 0;
  if (stat_err != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = stat_err != 0 ? stat_err : EINVAL;
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// A regular file takes a record short only when it is full (the disk, or
// the caller's file-size limit): the rest would fail too, or land after
// another writer's line. Either way the log would hold a torn record with
// the next record glued to it, so the part written is taken back and the
// record reported as not written. With O_APPEND the record began `written`
// bytes before the offset the write left. Our writers hold the file's flock
// around a write (`locked`), so no line of theirs can land between the write
// and the cut; without it (someone held the lock too long) the part stays.
bool take_back_short_write(int fd, size_t written, bool locked) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  const off_t start = end - static_cast<off_t>(written);
  if (locked && end >= 0 && start >= 0 && st.st_size == end) (void)::ftruncate(fd, start);
  // The write itself reports no error: name the one that stopped it.
  struct rlimit limit {};
  const bool at_limit = ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                        end >= 0 && static_cast<rlim_t>(end) >= limit.rlim_cur;
  errno = at_limit ? EFBIG : ENOSPC;
  return true;
}

}  // namespace

int open_append_private(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  // Create exclusively first so that we know whether the mode is ours to set;
  // another writer may create or remove the file between the two calls, so
  // try a few times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);  // the creation mask may have taken bits away
      return keep_if_regular(fd);
    }
    if (errno != EEXIST) return -1;
    fd = ::open(path.c_str(), kFlags);
    if (fd >= 0) return keep_if_regular(fd);
    if (errno != ENOENT) return -1;
  }
  return -1;
}

namespace {

// The flock our writers hold around one record, so that taking back a short
// write never cuts another run's line. Our writers hold it for one write;
// it is asked without blocking for up to a second, so a process that holds
// it longer delays a log line by that much and no more.
bool lock_briefly(int fd) {
  for (int i = 0; i < 500; ++i) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace

bool write_all(int fd, std::string_view data) {
  if (fd < 0) return false;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const bool locked = regular && lock_briefly(fd);
  bool ok = true;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) {
      ok = false;
      break;
    }
    // A terminal or a pipe takes the rest in the next write.
    if (regular && static_cast<size_t>(n) < data.size() && take_back_short_write(fd, static_cast<size_t>(n), locked)) {
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (locked) {
    const int saved = errno;
    ::flock(fd, LOCK_UN);
    errno = saved;
  }
  return ok;
}

}  // namespace Halyard::LogFiles
