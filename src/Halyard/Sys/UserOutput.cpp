#include "Halyard/Sys/UserOutput.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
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

// Once the descriptor says it can take more, a pipe takes a piece this small
// without blocking. A terminal may not: it says so with room for a single
// byte, and a write then waits in the kernel for the rest, where no poll
// sees it. Every write that may wait is therefore bounded by a timer.
constexpr size_t kPiece = 512;

// The timer's signal interrupts the write it bounds: its handler does
// nothing but note that it came, and is installed without SA_RESTART, so
// that the write returns what it took so far, or EINTR. The tool has one
// thread, to which the process's real-time timer (ITIMER_REAL, counted on
// the monotonic clock) is delivered; nothing else in it uses that timer.
// setitimer and sigaction are async-signal-safe, and ITIMER_REAL's signal is
// delivered even where a low limit of queued signals stops a POSIX timer
// from being created.
volatile sig_atomic_t g_expired = 0;

extern "C" void on_expiry(int) { g_expired = 1; }

class WriteTimer {
 public:
  WriteTimer() noexcept {
    struct sigaction now {};
    if (::sigaction(SIGALRM, nullptr, &now) != 0 || now.sa_handler != on_expiry || (now.sa_flags & SA_RESTART)) {
      struct sigaction sa {};
      sa.sa_handler = on_expiry;
      sigemptyset(&sa.sa_mask);
      ::sigaction(SIGALRM, &sa, nullptr);
    }
    // A caller may hand the tool SIGALRM blocked: it must reach the write.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::sigprocmask(SIG_UNBLOCK, &alarm, &saved_mask_);
  }
  ~WriteTimer() {
    disarm();
    ::sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  WriteTimer(const WriteTimer&) = delete;
  WriteTimer& operator=(const WriteTimer&) = delete;

  void arm(long long ms) noexcept {
    g_expired = 0;
    struct itimerval t {};
    t.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    t.it_value.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
    if (t.it_value.tv_sec == 0 && t.it_value.tv_usec == 0) t.it_value.tv_usec = 1;
    ::setitimer(ITIMER_REAL, &t, nullptr);
  }
  void disarm() noexcept {
    struct itimerval none {};
    ::setitimer(ITIMER_REAL, &none, nullptr);
  }
  bool expired() const noexcept { return g_expired != 0; }

 private:
  sigset_t saved_mask_ {};
};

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
    const long long left = deadline - now_ms();
    if (left <= 0) {
      err = ETIMEDOUT;
      break;
    }
    if (waits) {
      struct pollfd p {fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        err = ETIMEDOUT;
        break;
      }
      // An error or a hang-up the write itself reports.
    }
    ssize_t n;
    bool expired = false;
    if (waits) {
      WriteTimer timer;
      timer.arm(left);
      n = ::write(fd, data.data(), data.size() > kPiece ? kPiece : data.size());
      const int write_errno = errno;
      timer.disarm();
      expired = timer.expired();
      errno = write_errno;
    } else {
      n = ::write(fd, data.data(), data.size());
    }
    if (n > 0) data.remove_prefix(static_cast<size_t>(n));
    // A piece the output took only part of in the whole time left: it takes
    // nothing more, however much it took.
    if (expired && !data.empty()) {
      err = ETIMEDOUT;
      break;
    }
    if (n > 0) {
      deadline = now_ms() + STALL_LIMIT_MS;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The caller's description is non-blocking: waited on like a pipe.
      if (!waits) waits = true;
      continue;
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
