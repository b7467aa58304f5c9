#pragma once
// Reading a PID file and telling whether the process it names is alive.

#include <sys/types.h>

#include <optional>
#include <string>

namespace Halyard::Unix::PID {

class Tiny {
 public:
  /// The PID recorded in `path` (its first line, a valid process number:
  /// Proc::parse_pid) when a process with that PID exists; nothing otherwise.
  std::optional<pid_t> is_pidfile_running(const std::string& path) const;
  /// The PID recorded in `path`, or nothing.
  static std::optional<pid_t> get_pid_from_pidfile(const std::string& path);
  /// True when a process with this PID exists (signal 0 probe).
  static bool is_running(pid_t pid);
};

}  // namespace Halyard::Unix::PID
