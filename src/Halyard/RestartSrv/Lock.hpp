#pragma once
// Per-service run lock: serialises whole runs of the tool for one service.
//
// An advisory flock on LOCK_BASE/<service>, taken with polling so that the
// wait has a limit. The lock belongs to the process that took it: a forked
// child dropping its copy never unlocks the parent's run. The descriptor is
// close-on-exec so that daemons started during the run do not keep the
// service locked after the tool exits.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace Halyard::RestartSrv {

class Lock {
 public:
  /// Directory of the lock files; must exist (it is not created here).
  static inline std::string LOCK_BASE = "/var/halyard/restartsrv/locks";
  /// How long to wait for the lock, in whole seconds, and the pause between tries.
  static inline int _LOCK_TIMEOUT = 196;
  static inline double _POLL_INTERVAL = 0.25;
  /// After this many seconds of waiting the run names the lock's holder once
  /// on standard error (PID, command line, start), then keeps waiting.
  static inline int HOLDER_NOTE_AFTER = 1;

  /// Takes the lock for `service`, waiting up to _LOCK_TIMEOUT seconds.
  /// Throws: a plain failure (Generic) for an empty word, a file that cannot
  /// be opened or a wait that timed out; InvalidArgument for a word that is not
  /// a valid lock name; IO::FlockError when flock fails for another reason.
  explicit Lock(std::string_view service);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  /// Drops the handle (unlocking only in the process that locked); returns 1.
  int release();

  const std::string& path() const { return path_; }
  bool held() const { return fd_ >= 0; }

  /// LOCK_BASE/<service>; throws InvalidArgument for an invalid word.
  static std::string get_run_lock_file_for_service(std::string_view service);
  /// True once an exclusive lock on `fd` is held; false when `limit` whole
  /// seconds passed first.
  static bool _wait_for_ex_lock(int fd, int limit);

 private:
  std::string path_;
  int fd_ = -1;
  pid_t owner_ = 0;
};

}  // namespace Halyard::RestartSrv
