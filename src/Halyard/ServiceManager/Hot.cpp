// The graceful restart: USR1 to the daemon's main process, then a watch on its
// PID file until the daemon has rewritten it.
#include "Halyard/ServiceManager/Hot.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <thread>
#include <utility>

#include "Halyard/Kill.hpp"
#include "Halyard/Proc/PidFile.hpp"
#include "Halyard/PwUtils.hpp"
#include "Halyard/RestartSrv/Systemd.hpp"
#include "Halyard/Sys/Fd.hpp"
#include "Halyard/Term/Visible.hpp"

namespace Halyard::ServiceManager {
namespace {

std::string dir_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Whether a rewrite of a file last written at `t` gets another time from now
// on. The kernel stamps files from the coarse wall clock: with sub-second
// times once that clock has passed `t`; a file system of whole seconds (a
// time without nanoseconds) once the second has. This is a comparison with
// file times, which are wall-clock times: the waiting itself is bounded on
// the monotonic clock.
bool rewrite_would_show(const struct timespec& t) {
  struct timespec now {};
  if (t.tv_nsec == 0) {
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec > t.tv_sec;
  }
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return later(now, t);
}

}  // namespace

void Hot::_drain_events(int fd, std::chrono::steady_clock::time_point deadline) {
  alignas(struct inotify_event) char buf[4096];
  for (int reads = 0; reads < DRAIN_READS && std::chrono::steady_clock::now() < deadline; ++reads) {
    if (::read(fd, buf, sizeof buf) <= 0) return;
  }
}

std::optional<std::string> Hot::_read_pid_from_pidfile() {
  const std::string path = pidfile().value_or("");
  if (path.empty()) return std::nullopt;
  const auto content = Proc::PidFile::read(path);
  if (content.error) return std::nullopt;
  return content.first_line;
}

int Hot::_send_usr1(pid_t pid, int pidfd) {
  if (pidfd >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd, SIGUSR1, nullptr, 0) == 0 ? 1 : 0;
  return ::kill(pid, SIGUSR1) == 0 ? 1 : 0;
}

bool Hot::_is_own_process(const std::string& pidfile, pid_t pid, const Proc::PidFile::Content& file) {
  // systemd's word on its own unit settles it, for a process inside the
  // unit's group (systemd adopts whatever a forking unit's PID file names);
  // otherwise the checks below, ending with is_service_process, decide.
  if (service_manager().offers(AdapterOp::ServiceViaSystemd)) {
    const auto main = RestartSrv::Systemd::main_pid_of_unit(service_name());
    if (main && *main == pid && in_units_control_group(pid) == std::optional<bool>(true)) return true;
  }
  const auto verdict = Proc::PidFile::judge(pid, file, pidfile_identity());
  if (!verdict.running) {
    debug("The process", std::to_string(pid), "named by the PID file", pidfile, "is not running");
    return false;
  }
  auto refuse = [&](const std::string& why) {
    not_possible_ = "the process " + std::to_string(pid) + " named by " + pidfile + " cannot be shown to be " +
                    service() + ": " + why;
    debug("No graceful restart:", *not_possible_);
    return false;
  };
  if (verdict.ignored) return refuse(verdict.what_runs + " is never taken for a service");
  if (verdict.stale && pidfile_is_stale(pidfile, pid, file)) return refuse("the PID file is stale");
  // The status takes only processes of the service's owner for the service.
  if (!processowner().empty()) {
    const auto want = PwUtils::normalize_to_uid(processowner());
    struct stat owner {};
    const std::string dir = PROC_PATH + "/" + std::to_string(pid);
    if (!want || ::stat(dir.c_str(), &owner) != 0 || owner.st_uid != *want)
      return refuse("it does not run as " + processowner());
  }
  // USR1 ends a process that has no handler for it: the signal goes only to
  // a process known to be the service by what root controls. Not being
  // stale is not enough (any process that started before the file was
  // written passes that), nor is a name the process gave itself.
  std::string why;
  if (!is_service_process(pid, &why)) return refuse(why);
  return true;
}

bool Hot::restart_gracefully() {
  not_possible_.reset();
  if (!is_graceful_restart_enabled()) {
    debug("Graceful restarts of", service(), "are turned off.");
    return false;
  }
  const std::string path = pidfile().value_or("");
  if (path.empty()) return false;
  const auto content = Proc::PidFile::read(path);
  if (content.error) {
    if (content.error != ENOENT) debug("The PID file", path, "could not be read:", errno_text(content.error));
    return false;
  }
  if (content.first_line.empty()) return false;
  if (content.thread_of) {
    debug("The PID file", path, "names a thread of the process", std::to_string(*content.thread_of) +
          ", not a process; no graceful restart");
    return false;
  }
  // Only a valid process number is ever signalled: "-1" or "4294967295"
  // would address every process, and USR1 ends a process that has no handler.
  if (!content.pid) {
    debug("The PID file", path, "holds no valid process number:",
          "\"" + Term::visible_line(content.first_line) + "\"; no graceful restart");
    return false;
  }
  const pid_t pid = *content.pid;
  if (Kill::own_lineage().count(pid)) {
    debug("The PID file", path, "names this tool or its caller; no graceful restart");
    return false;
  }
  // Pinned before it is judged, so that the signal reaches the process that
  // was judged or nobody. Without process descriptors (ENOSYS) the start time
  // is compared right before the signal instead.
  const int raw_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const int pin_errno = raw_fd < 0 ? errno : 0;
  Sys::UniqueFd pinned(raw_fd);
  if (!pinned && pin_errno != ENOSYS) {
    debug("The process", std::to_string(pid), "named by the PID file", path,
          pin_errno == ESRCH ? "is not running" : "could not be pinned: " + errno_text(pin_errno));
    return false;
  }
  const auto ticks = Proc::PidFile::start_ticks(pid);
  if (!_is_own_process(path, pid, content)) return false;

  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    debug("The PID file", path, "is gone or not a regular file; no graceful restart");
    return false;
  }
  const struct timespec before = st.st_mtim;
  const ino_t before_ino = st.st_ino;
  using Clock = std::chrono::steady_clock;
  // A rewrite within the clock tick (or, on a file system of whole seconds,
  // the second) the file was written in would not show as a change. The
  // signal waits until it would rather than moving the file's times: moved,
  // they are evidence this tool forged, and a run ended before it put them
  // back (TERM, KILL) left the live daemon's file looking stale.
  const auto clock_wait = Clock::now() + std::chrono::milliseconds(1100);
  while (!rewrite_would_show(before) && Clock::now() < clock_wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(before.tv_nsec == 0 ? 20 : 1));

  // Wake-ups when the file or its directory changes (a daemon that replaces
  // the file by a rename, or deletes and writes it anew, leaves the first
  // watch behind). Without them the file is looked at every GRACEFUL_POLL.
  Sys::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch || ::inotify_add_watch(watch.get(), path.c_str(), IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_DONT_FOLLOW) < 0 ||
      ::inotify_add_watch(watch.get(), dir_of(path).c_str(),
                          IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB | IN_ONLYDIR) < 0) {
    warn("The PID file \"" + path + "\" of \"" + service() + "\" cannot be watched (" + errno_text(errno) +
         "); it is looked at every " + std::to_string(static_cast<int>(GRACEFUL_POLL * 1000)) + " ms instead.");
    watch.reset();
  }

  if (!pinned && Proc::PidFile::start_ticks(pid) != ticks) {
    debug("The process", std::to_string(pid), "of", service(), "changed before the signal; not signalled");
    return false;
  }
  _announce_graceful();
  if (_send_usr1(pid, pinned.get()) == 0) {
    debug("USR1 reached no process", std::to_string(pid), "of", service() + ":", errno_text(errno));
    return false;
  }
  debug("Sent USR1 to the process", std::to_string(pid), "of", service());

  auto rewritten = [&] {
    struct stat s {};
    if (::lstat(path.c_str(), &s) != 0 || !S_ISREG(s.st_mode) || s.st_size == 0) return false;
    if (s.st_mtim.tv_sec == 0 && s.st_mtim.tv_nsec == 0) return false;
    return s.st_ino != before_ino || !same_time(s.st_mtim, before);
  };
  // The signalled process has ended: its descriptor turns readable (or,
  // without one, its start time is gone or another's).
  auto ended = [&] {
    if (pinned) {
      struct pollfd p {pinned.get(), POLLIN, 0};
      return ::poll(&p, 1, 0) > 0;
    }
    return Proc::PidFile::start_ticks(pid) != ticks;
  };
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(GRACEFUL_WAIT));
  const auto poll_step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(GRACEFUL_POLL));
  // Set once the signalled process has ended: until then the wait watches
  // for a successor's rewrite of the file.
  std::optional<Clock::time_point> successor_deadline;
  long marked = -1;
  for (bool first = true;; first = false) {
    const long second = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    if (verbose() == 1 && second != marked) {
      output_partial("…");
      marked = second;
    }
    const auto until = successor_deadline ? *successor_deadline : deadline;
    const auto left = std::max(Clock::duration::zero(), std::min(poll_step, until - Clock::now()));
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    // The process's end wakes the wait as well as a change of the file;
    // once it has ended, its descriptor stays readable and only the file's
    // changes count.
    const int end_fd = pinned && !successor_deadline ? pinned.get() : -1;
    struct pollfd p[2] = {{watch ? watch.get() : -1, POLLIN, 0}, {end_fd, POLLIN, 0}};
    if (watch || end_fd >= 0) {
      if (::poll(p, 2, ms) > 0 && (p[0].revents & POLLIN)) _drain_events(watch.get(), until);
    } else {
      std::this_thread::sleep_for(left);
    }
    if (rewritten()) {
      if (successor_deadline)
        debug("The PID file", path, "of", service(), "was rewritten after the process", std::to_string(pid),
              "ended: a new process took its place");
      debug("The graceful restart of", service(), "has completed.");
      return true;
    }
    // A daemon without a handler for USR1 is ended by it; one that restarts
    // by starting a successor and ending at once looks the same until the
    // successor writes the file. The end proves only that this process will
    // not write it: a successor gets a short while before the restart goes
    // on without it (a start beside it would be a second daemon).
    if (!successor_deadline && ended()) {
      debug("The process", std::to_string(pid), "of", service(), "ended on USR1; watching", path,
            "for a successor's rewrite");
      const auto grace = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(GRACEFUL_SUCCESSOR_WAIT));
      successor_deadline = std::min(deadline, Clock::now() + grace);
    }
    if (successor_deadline && Clock::now() >= *successor_deadline) {
      if (verbose() == 1) output_partial(" " + service() + " ended on USR1: ");
      debug(service(), "ended on USR1 instead of restarting gracefully.");
      return false;
    }
    if (first) debug("Waiting for", service(), "to restart gracefully.");
    if (Clock::now() >= deadline) break;
  }
  // At verbose 1 the line finishes the progress line, before its "failed".
  if (verbose() == 1) output_partial(" " + service() + " did not restart gracefully in time: ");
  debug(service(), "did not restart gracefully in time.");
  return false;
}

}  // namespace Halyard::ServiceManager
