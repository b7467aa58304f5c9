#pragma once
// A PID file is a claim, not a fact: the daemon that wrote it may have died
// and its number been given to an unrelated process since. This module reads
// such a file and judges whether the process it names can be the service's.

#include <sys/types.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

namespace Halyard::Proc::PidFile {

struct Content {
  int error = 0;             ///< errno when the file could not be read; 0 when it was
  std::string first_line;    ///< the first line as found (for messages), without its line end
  std::optional<pid_t> pid;  ///< the PID it holds, when that is a valid process number
  struct timespec mtime {};  ///< when the file was last written
};

/// Reads a PID file without following a link at its end, refusing anything
/// but a regular file (ELOOP, EINVAL) and never blocking on a FIFO. Reads at
/// most the first 4 KiB.
Content read(const std::string& path);

/// What a service object knows about its own processes.
struct Identity {
  std::string service;                       ///< the service word
  std::optional<std::string> pid_exe;        ///< pattern for the executable path
  std::optional<std::string> binary;         ///< the daemon's program path
  std::vector<std::string> doomed_names;     ///< program names of its processes
  std::optional<std::string> doomed_pattern; ///< pattern for their command lines
};

struct Verdict {
  bool running = false;   ///< a process with that PID exists
  bool stale = false;     ///< it exists but cannot be the one that wrote the file
  std::string what_runs;  ///< its executable and command line, for messages
};

/// Judges the process `pid` named by a PID file last written at `mtime`.
/// Stale takes both: the process started more than one second after the
/// file was written (boot time from PROC_PATH/stat plus the start ticks of
/// PROC_PATH/PID/stat), and nothing known about the service matches it (see
/// looks_like). Either alone misfires: the first calls a live daemon stale
/// after the clock was stepped forward at boot; the second calls a daemon
/// stale whose program name differs from the service word. When the start
/// time cannot be known the file is trusted.
Verdict judge(pid_t pid, const struct timespec& mtime, const Identity& who);

/// True when the process looks like the service: its executable matches
/// pid_exe or is the binary; its program name (executable, short name,
/// first two command words) is one of the doomed names or the binary's
/// name; its command line matches the doomed pattern; or the service word
/// occurs (ignoring case) in the executable's name or the command line.
bool looks_like(const std::string& exe, const std::string& short_name, const std::vector<std::string>& cmdline,
                const Identity& who);

}  // namespace Halyard::Proc::PidFile
