#pragma once
// A process named to the user in one line: who holds the run lock, who holds
// a port, what now runs under the number a stale PID file holds. Everything
// here is read from PsParser::PROC_PATH and may vanish while it is read: a
// process that cannot be described is reported as nothing, never as an error.

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

namespace Halyard::Proc::Describe {

struct Process {
  pid_t pid = 0;
  /// The program's name: the base name of its executable, else its short name.
  std::string program;
  /// Its command line (words joined by blanks; the short name in brackets for
  /// a process without one), with control characters shown and cut to a
  /// readable length.
  std::string command;
  /// The account it runs as (the number when the account has no name).
  std::string user;
  /// When it started (seconds since the epoch); nothing when unknown.
  std::optional<std::time_t> started;
};

/// Process `pid` described; nothing when it is gone or cannot be read.
std::optional<Process> process(pid_t pid);

/// The moment a process started `ticks` clock ticks after boot (the start
/// time of PROC_PATH/PID/stat); nothing when the boot time cannot be read.
std::optional<std::time_t> started_at(unsigned long long ticks);

/// `t` as the tool's log timestamps show local time ("2026-12-14 15:02:03 +0000").
std::string when(std::time_t t);

/// "PID 123 (sleep 600, user root, started 2026-12-14 15:02:03 +0000)": the
/// form every one-line note of the tool uses for a process.
std::string one_line(const Process& p);

}  // namespace Halyard::Proc::Describe
