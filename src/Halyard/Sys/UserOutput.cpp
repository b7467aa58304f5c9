#include "Halyard/Sys/UserOutput.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace Halyard::Sys::UserOutput {
namespace {

// Descriptors below this are remembered; the tool's user outputs are 1, 2
// and a low copy of 1.
constexpr int kTracked = 64;
// Lock-free atomics only: the TERM handler reads and sets them.
std::atomic<int> g_failure[kTracked];
std::atomic<bool> g_used[kTracked];
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Once the descriptor says it can take more, a piece this small goes in
// without blocking: a pipe or a terminal with room takes at least this much.
constexpr size_t kPiece = 512;

long long now_ms() noexcept {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool tracked(int fd) noexcept { return fd >= 0 && fd < kTracked; }

// The failed output is marked on every user output that writes to the same
// file (standard output and error on one terminal or pipe): none of them is
// written to any more.
void mark_failed(int fd, int err) noexcept {
  if (!tracked(fd)) return;
  g_failure[fd].store(err);
  struct stat failed {};
  if (::fstat(fd, &failed) != 0) return;
  for (int other = 0; other < kTracked; ++other) {
    if (other == fd || (!g_used[other].load() && other != 1 && other != 2)) continue;
    struct stat st {};
    if (::fstat(other, &st) == 0 && st.st_dev == failed.st_dev && st.st_ino == failed.st_ino) {
      int none = 0;
      g_failure[other].compare_exchange_strong(none, err);
    }
  }
}

}  // namespace

int failure(int fd) noexcept { return tracked(fd) ? g_failure[fd].load() : 0; }

bool write(int fd, std::string_view data) noexcept {
  if (fd < 0 || failure(fd) != 0) return false;
  const int saved_errno = errno;
  if (tracked(fd)) g_used[fd].store(true);
  struct stat st {};
  // A file or a disk takes what it can at once; anything else is waited on
  // with poll, so that a reader that stopped reading cannot hold the run.
  bool waits = !(::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)));
  long long deadline = now_ms() + STALL_LIMIT_MS;
  int err = 0;
  while (!data.empty()) {
    if (waits) {
      const long long left = deadline - now_ms();
      struct pollfd p {fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        err = ETIMEDOUT;
        break;
      }
      // An error or a hang-up the write itself reports.
    }
    const ssize_t n = ::write(fd, data.data(), waits && data.size() > kPiece ? kPiece : data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      deadline = now_ms() + STALL_LIMIT_MS;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The caller's description is non-blocking: waited on like a pipe.
      if (!waits) {
        waits = true;
        continue;
      }
      if (now_ms() < deadline) continue;
      err = ETIMEDOUT;
      break;
    }
    err = n < 0 ? errno : EIO;
    break;
  }
  if (err != 0) mark_failed(fd, err);
  errno = saved_errno;
  return err == 0;
}

void reset() noexcept {
  for (int fd = 0; fd < kTracked; ++fd) {
    g_failure[fd].store(0);
    g_used[fd].store(false);
  }
}

}  // namespace Halyard::Sys::UserOutput
