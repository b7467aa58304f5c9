#pragma once
// Service object of daemons that can restart gracefully, by signal, without
// a stop and a start: on USR1 their main process restarts in place, keeping
// its listening sockets, and rewrites its PID file when it is done.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "Halyard/ServiceManager/Base.hpp"

namespace Halyard::ServiceManager {

class Hot : public Base {
 public:
  explicit Hot(Attributes attrs = {}, bool build = true) : Base(with_defaults(std::move(attrs)), build) {}
  std::string class_name() const override { return "Halyard::ServiceManager::Hot"; }
  int is_graceful_restart_enabled() const { return *a_.is_graceful_restart_enabled; }
  bool offers(Hook h) const override { return h == Hook::RestartGracefully || Base::offers(h); }

  /// Sends USR1 to the service's main process, named by its PID file, and
  /// waits (at most GRACEFUL_WAIT seconds) for the daemon to rewrite that
  /// file. True when it did. False, with nothing signalled, when graceful
  /// restarts are off, the file is missing, empty or holds no valid process
  /// number, or its process cannot be shown to be the service's own
  /// (Base::is_service_process, and run by `processowner`). The wait ends
  /// early when the signalled process ends (USR1 ended a daemon without a
  /// handler) and no successor rewrote the file within
  /// GRACEFUL_SUCCESSOR_WAIT. The PID file's times are never changed.
  bool restart_gracefully() override;
  std::optional<std::string> graceful_not_possible() const override { return not_possible_; }

  /// The first line of the PID file without its line end; nothing when the
  /// file cannot be read (links are not followed, only regular files read).
  std::optional<std::string> _read_pid_from_pidfile();

  /// Sends USR1 to `pid`, through `pidfd` (a descriptor that pins it) when
  /// one is given. The number of processes signalled: 1 or 0.
  virtual int _send_usr1(pid_t pid, int pidfd = -1);

  /// How long the daemon has to rewrite its PID file, and the longest wait
  /// between two looks at it, in seconds (settings so that tests can shorten
  /// them).
  static inline double GRACEFUL_WAIT = 15;
  static inline double GRACEFUL_POLL = 0.025;
  /// How long, in seconds (within GRACEFUL_WAIT), the file is still watched
  /// after the signalled process has ended: a daemon may restart by starting
  /// a successor and ending at once, the successor writing the file later.
  static inline double GRACEFUL_SUCCESSOR_WAIT = 2;

  /// Reads the events pending on the watch descriptor `fd`, so that the next
  /// wait sleeps until a new one arrives instead of returning at once. At
  /// most DRAIN_READS reads, and none once `deadline` has passed: an endless
  /// flood of events must not keep the wait past its deadline, nor keep the
  /// PID file from being looked at.
  static void _drain_events(int fd, std::chrono::steady_clock::time_point deadline);
  static inline int DRAIN_READS = 64;

 protected:
  /// Whether `pid`, named by the PID file read as `file`, is the service's
  /// own main process; a debug line says why when it is not.
  virtual bool _is_own_process(const std::string& pidfile, pid_t pid, const Proc::PidFile::Content& file);

 private:
  std::optional<std::string> not_possible_;
  static Attributes with_defaults(Attributes a) {
    if (!a.is_graceful_restart_enabled) a.is_graceful_restart_enabled = 1;
    return a;
  }
};

}  // namespace Halyard::ServiceManager
