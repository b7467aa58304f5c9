/*
 * Tells whether a PID file names a live process: is_pidfile_running reads the PID, then asks
 * is_running about it.
 */
#include "Halyard/Unix/PID/Tiny.hpp"

#include "Halyard/Proc/PidFile.hpp"

#include <signal.h>

#include <cerrno>

namespace Halyard::Unix::PID {

std::optional<pid_t> Tiny::get_pid_from_pidfile(const std::string& path) {
  return Proc::PidFile::read(path).pid;
}

bool Tiny::is_running(pid_t pid) {
  // A zombie answers kill(0) but has ended.
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
  // Reaching here, kill either succeeded or failed with EPERM, which means the process exists
  // under another user.
  return Proc::PidFile::runs(pid);
}

std::optional<pid_t> Tiny::is_pidfile_running(const std::string& path) const {
  auto pid = get_pid_from_pidfile(path);
  if (pid && is_running(*pid)) return pid;
  return std::nullopt;
}

}  // namespace Halyard::Unix::PID
