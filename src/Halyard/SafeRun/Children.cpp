#include "Halyard/SafeRun/Children.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>

#include "Halyard/Sys/Signals.hpp"

namespace Halyard::SafeRun::Children {
namespace {

// Lock-free atomics only: the TERM handler reads them. A child that leads a
// process group of its own is listed as the negative of its number, so that
// the handler learns both from one atomic load.
std::atomic<pid_t> g_listed[MAX_LISTED];
static_assert(std::atomic<pid_t>::is_always_lock_free);
// The process whose children the list holds: a forked copy of the tool
// inherits the list but not the children.
std::atomic<pid_t> g_owner{0};

// Whether nothing is left of the process group `pgid` (a zombie leader
// still counts). A group number is never given to another process while
// any member of the group exists, so this names no stranger's group.
bool group_gone(pid_t pgid) noexcept { return pgid > 1 && ::kill(-pgid, 0) < 0 && errno == ESRCH; }

void signal_group(pid_t pgid, int sig) noexcept {
  // kill(-1) would reach every process: never with a number below 2.
  if (pgid > 1) ::kill(-pgid, sig);
}

void pause_briefly() noexcept {
  struct timespec ts {0, 5'000'000};
  ::nanosleep(&ts, nullptr);
}

// Waits for the child to end without reaping it (it stays listed and its
// PID stays ours). Answers false when it cannot be waited for.
bool wait_ended(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return true;
    if (errno != EINTR) return false;
  }
}

int reap_now(pid_t pid) {
  TermBlocked blocked;
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, 0);
  while (r < 0 && errno == EINTR);
  forget(pid);
  return r == pid ? status : -1;
}

double now_seconds() noexcept {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

TermBlocked::TermBlocked() noexcept {
  sigset_t term;
  sigemptyset(&term);
  Sys::add_ending_signals(term);
  ::sigprocmask(SIG_BLOCK, &term, &saved_);
}

TermBlocked::~TermBlocked() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }

Deadline deadline_in(double seconds) {
  const double bounded = seconds < MAX_LIMIT ? seconds : MAX_LIMIT;
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(bounded));
}

void add(pid_t pid, bool group) noexcept {
  if (pid <= 0) return;
  if (const pid_t self = ::getpid(); g_owner.load() != self) {
    for (auto& slot : g_listed) slot.store(0);
    g_owner.store(self);
  }
  for (auto& slot : g_listed) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, group ? -pid : pid)) return;
  }
}

void forget(pid_t pid) noexcept {
  if (pid <= 0) return;
  for (auto& slot : g_listed) {
    pid_t mine = pid;
    slot.compare_exchange_strong(mine, 0);
    mine = -pid;
    slot.compare_exchange_strong(mine, 0);
  }
}

bool listed(pid_t pid) noexcept {
  for (const auto& slot : g_listed)
    if (const pid_t v = slot.load(); pid > 0 && (v == pid || v == -pid)) return true;
  return false;
}

int reap(pid_t pid) {
  if (!wait_ended(pid)) {
    forget(pid);
    return -1;
  }
  return reap_now(pid);
}

bool ended_by(pid_t pid, Deadline deadline) {
  // A pidfd becomes readable when the process ends: one poll with the time
  // left, no busy loop.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    for (;;) {
      const auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
      struct pollfd p {pidfd, POLLIN, 0};
      const int ms = left <= 0 ? 0 : static_cast<int>(std::min(std::ceil(left * 1000.0), 2e9));
      const int r = ::poll(&p, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      ::close(pidfd);
      return r != 0;
    }
  }
  // No pidfds (an old kernel): look every few milliseconds.
  long pause_ns = 1'000'000;
  for (;;) {
    siginfo_t info{};
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0 && errno != EINTR)
      return true;
    if (info.si_pid == pid) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    struct timespec ts {0, pause_ns};
    ::nanosleep(&ts, nullptr);
    pause_ns = std::min(pause_ns * 2, 20'000'000L);
  }
}

std::optional<int> reap_until(pid_t pid, Deadline deadline) {
  if (!ended_by(pid, deadline)) return std::nullopt;
  return reap_now(pid);
}

int end_group(pid_t leader, double grace) {
  TermBlocked blocked;
  int status = -1;
  bool reaped = false;
  signal_group(leader, SIGTERM);
  const auto end = deadline_in(grace);
  for (;;) {
    if (!reaped) {
      int st = 0;
      const pid_t r = ::waitpid(leader, &st, WNOHANG);
      if (r == leader) {
        status = st;
        reaped = true;
      } else if (r < 0 && errno != EINTR) {
        reaped = true;
      }
    }
    if ((reaped && group_gone(leader)) || std::chrono::steady_clock::now() >= end) break;
    pause_briefly();
  }
  // What ignored the TERM, the leader included.
  signal_group(leader, SIGKILL);
  if (!reaped) {
    int st = 0;
    pid_t r;
    do r = ::waitpid(leader, &st, 0);
    while (r < 0 && errno == EINTR);
    if (r == leader) status = st;
  }
  forget(leader);
  return status;
}

void end_all(double grace) noexcept {
  if (g_owner.load() != ::getpid()) return;
  const int saved_errno = errno;
  struct Listed {
    pid_t pid = 0;
    bool group = false;
    bool reaped = false;
  } listed[MAX_LISTED];
  for (int i = 0; i < MAX_LISTED; ++i) {
    const pid_t v = g_listed[i].load();
    if (v == 0) continue;
    listed[i] = {v < 0 ? -v : v, v < 0, false};
    if (listed[i].group) signal_group(listed[i].pid, SIGTERM);
    else ::kill(listed[i].pid, SIGTERM);
  }
  const double end = now_seconds() + grace;
  for (;;) {
    bool any = false;
    for (auto& l : listed) {
      if (l.pid <= 0) continue;
      if (!l.reaped) {
        const pid_t r = ::waitpid(l.pid, nullptr, WNOHANG);
        l.reaped = r == l.pid || (r < 0 && errno == ECHILD);
      }
      // A group is done once nothing of it is left, its leader reaped.
      if (!l.reaped || (l.group && !group_gone(l.pid))) any = true;
    }
    if (!any || now_seconds() >= end) break;
    pause_briefly();
  }
  for (int i = 0; i < MAX_LISTED; ++i) {
    auto& l = listed[i];
    if (l.pid <= 0) continue;
    if (l.group) signal_group(l.pid, SIGKILL);
    else if (!l.reaped) ::kill(l.pid, SIGKILL);
    if (!l.reaped)
      while (::waitpid(l.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    g_listed[i].store(0);
  }
  errno = saved_errno;
}

}  // namespace Halyard::SafeRun::Children
