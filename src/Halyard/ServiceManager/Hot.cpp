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
#include "Halyard/Regex.hpp"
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

// The times of a PID file moved back for the wait for its rewrite, put back
// when this object ends unless the daemon has set times of its own since.
// Left moved, they would be this tool's own edit of the evidence: the daemon
// that wrote the file would seem to have started after the writing, and
// whatever judges the file next (the stop and start that follow a graceful
// restart the daemon ignored) could not tell it from an unrelated process
// under a reused number. Moved and put back through the one descriptor,
// never by path.
class MovedTimes {
 public:
  MovedTimes(Sys::UniqueFd file, const struct stat& st) : file_(std::move(file)), original_{st.st_atim, st.st_mtim} {}
  MovedTimes(const MovedTimes&) = delete;
  MovedTimes& operator=(const MovedTimes&) = delete;
  /// Moves both times to `to`; false (errno set) when they could not be moved.
  bool move_to(const struct timespec& to) {
    const struct timespec both[2] = {to, to};
    if (::futimens(file_.get(), both) != 0) return false;
    moved_ = to;
    return true;
  }
  ~MovedTimes() {
    struct stat now {};
    if (!moved_ || ::fstat(file_.get(), &now) != 0 || !same_time(now.st_mtim, *moved_)) return;
    // A daemon that only read the file changed its access time: that one is kept.
    const struct timespec back[2] = {same_time(now.st_atim, *moved_) ? original_[0] : timespec{0, UTIME_OMIT},
                                     original_[1]};
    (void)::futimens(file_.get(), back);
  }

 private:
  Sys::UniqueFd file_;
  const struct timespec original_[2];
  std::optional<struct timespec> moved_;
};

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
  if (service_manager().offers(AdapterOp::ServiceViaSystemd)) {
    const auto main = RestartSrv::Systemd::get_pid_via_systemd(service_name());
    if (main && *main == pid) return true;
    if (main) {
      debug("The PID file", pidfile, "names the process", std::to_string(pid) + ", but systemd's main process of",
            service(), "is", std::to_string(*main));
      return false;
    }
  }
  const auto verdict = Proc::PidFile::judge(pid, file, pidfile_identity());
  if (!verdict.running) {
    debug("The process", std::to_string(pid), "named by the PID file", pidfile, "is not running");
    return false;
  }
  if (verdict.stale) return !pidfile_is_stale(pidfile, pid, file);
  if (verdict.ignored) {
    debug("The PID file", pidfile, "names the process", std::to_string(pid) + ",", verdict.what_runs +
          ", which is never taken for a service");
    return false;
  }
  // The status takes only processes of the service's owner for the service.
  if (!processowner().empty()) {
    const auto want = PwUtils::normalize_to_uid(processowner());
    struct stat owner {};
    const std::string dir = PROC_PATH + "/" + std::to_string(pid);
    if (!want || ::stat(dir.c_str(), &owner) != 0 || owner.st_uid != *want) {
      debug("The PID file", pidfile, "names the process", std::to_string(pid) + ", which does not run as",
            processowner());
      return false;
    }
  }
  if (pid_exe()) {
    char buf[PATH_MAX];
    const std::string link = PROC_PATH + "/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    static const Regex deleted(R"(^\(deleted\)\s+|\s+\(deleted\)$)");
    exe = deleted.replace(exe, "");
    if (exe.empty() || !Regex(*pid_exe()).match(exe)) {
      debug("The PID file", pidfile, "names a process running", "\"" + Term::visible_line(exe) + "\",",
            "which is not the program of", service());
      return false;
    }
  }
  return true;
}

bool Hot::restart_gracefully() {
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

  // The times are moved on the descriptor, never by path: a link planted in
  // the PID file's place would move another file's times.
  Sys::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    debug("The PID file", path, "is gone or not a regular file; no graceful restart");
    return false;
  }
  struct timespec before = st.st_mtim;
  const ino_t before_ino = st.st_ino;
  const time_t now = ::time(nullptr);
  // Whole-second file systems and clocks: a rewrite within the second the
  // file was written would not show as a change. The file's own times come
  // back when this function ends, whatever its answer, unless it was rewritten.
  MovedTimes times(std::move(file), st);
  if (before.tv_sec == now) {
    const struct timespec back {now - 1, 0};
    if (times.move_to(back)) before = back;
    else debug("The times of the PID file", path, "could not be moved back:", errno_text(errno));
  }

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
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(GRACEFUL_WAIT));
  const auto poll_step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(GRACEFUL_POLL));
  long marked = -1;
  for (bool first = true;; first = false) {
    const long second = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    if (verbose() == 1 && second != marked) {
      output_partial("…");
      marked = second;
    }
    const auto left = std::max(Clock::duration::zero(), std::min(poll_step, deadline - Clock::now()));
    if (watch) {
      struct pollfd p {watch.get(), POLLIN, 0};
      const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      if (::poll(&p, 1, ms) > 0) _drain_events(watch.get(), deadline);
    } else {
      std::this_thread::sleep_for(left);
    }
    if (rewritten()) {
      if (verbose() == 2) output("The graceful restart of " + service() + " has completed.");
      return true;
    }
    if (first && verbose() == 2) output("Waiting for " + service() + " to restart gracefully.");
    if (Clock::now() >= deadline) break;
  }
  // At verbose 1 the line finishes the progress line, before its "failed".
  if (verbose() == 1) output_partial(" " + service() + " did not restart gracefully in time: ");
  else if (verbose() != 0) output(service() + " did not restart gracefully in time.");
  return false;
}

}  // namespace Halyard::ServiceManager
