#pragma once
// Starting a child with descriptors 0 to 2 set and every other descriptor
// closed: posix_spawn on the direct path, fork and exec when code must run
// in the child first. Used by the command runner only.

#include <spawn.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Halyard::SafeRun::Start {

struct Request {
  std::vector<std::string> argv;  // argv[0] is the program
  int in = -1, out = -1, err = -1;  // -1: the child keeps this process's own
  bool keep_env = false;
  std::optional<std::string> user, homedir;
  std::vector<std::pair<std::string, std::string>> set_env;
  std::function<void()> before_exec;
  std::string tmp_suffix;
  bool own_group = false;  // the child leads a process group of its own
};

/// Name and home directory of the effective user; throws UserNotFound.
std::pair<std::string, std::string> effective_user();

struct Spawned {
  pid_t pid = -1;  // -1 when no child could be started
  int error = 0;   // then: the OS error
};

/// posix_spawn (PATH look-up for names without a slash).
Spawned spawn(const Request& request);

/// Spawn attributes for a child: default SIGPIPE and SIGXFSZ handling (the
/// tool may ignore them) and an empty signal mask.
void set_child_signal_defaults(posix_spawnattr_t& attr);

/// Fork path (through ForkAsync): descriptors, reduced environment, privilege
/// drop when privileges are temporarily reduced, before_exec, exec. A
/// failure ends the child with the OS error number as exit code, its text on
/// the child's standard error.
pid_t fork_exec(const Request& request);

/// Text written to the child's standard error when it could not be started.
std::string start_failure(const std::string& program, int err);

}  // namespace Halyard::SafeRun::Start
