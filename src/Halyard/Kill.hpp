#pragma once
// Terminating processes by program name or PID: TERM, a bounded wait, then
// KILL. Whatever the caller passes, the calling process, its ancestors (the
// shell or service manager that started it) and PID 1 are never signalled,
// and neither is any PID of the immune list.

#include <sys/types.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Halyard/PsParser.hpp"

namespace Halyard::Kill {

/// Joins target names in messages.
inline constexpr const char* SEPARATOR = ", ";
/// killall refuses this program name (any case): signalling every sshd
/// process cuts off every remote administrator, including the caller.
inline std::string REFUSED_PROGRAM = "sshd";
/// Mount program that _verify_proc_mounted runs when /proc is missing.
inline std::string MOUNT_PROGRAM = "/bin/mount";
/// Termination wait in seconds when none (or 0) is given.
inline constexpr double DEFAULT_WAIT = 15;

/// The calling process and its ancestors up to PID 1.
std::set<pid_t> own_lineage();

/// Terminates the processes whose program matches `deadcmd` (owners as for
/// PsParser::get_pids_by_name). True when matching processes were found and
/// all ended; false when none matched or some survived KILL.
bool safekill(const PsParser::NameOrPattern& deadcmd, bool verbose, double wait = 0,
              const std::vector<pid_t>& immune = {}, const PsParser::Owners& owners = std::nullopt);

/// Same for the given PIDs.
bool safekill_multipid(const std::vector<pid_t>& pids, bool verbose, double wait = 0);

/// The termination loop: TERM, wait up to `wait` seconds (summed sleeps of
/// 2.5 ms, then 10 ms, then 50 ms), KILL, wait up to twice that. The caller's
/// own exited children among the PIDs are reaped while waiting. `text` names
/// the target in messages (the PIDs when empty).
bool _safekill_multipid(const std::vector<pid_t>& pids, bool verbose, double wait, const std::set<pid_t>& immune,
                        const std::string& text);

struct KillallResult {
  bool status = false;  // false: arguments refused
  int count = 0;        // processes signalled
  std::string summary;
};

/// Sends `signal` (a number, or a name with or without "SIG"; blanks and "-"
/// are ignored) once to every process matching `deadcmd`. Invalid arguments
/// answer status false; REFUSED_PROGRAM throws InvalidArgument.
KillallResult killall(const std::string& signal, const PsParser::NameOrPattern& deadcmd, bool verbose,
                      const std::vector<pid_t>& immune = {}, const PsParser::Owners& owners = std::nullopt);

/// Sends `signal` to each PID; answers how many sends succeeded. Failures
/// other than "no such process" are logged as warnings. PIDs below 1 are
/// never sent to (kill() would take them as process groups).
int _kill_group(int signal, const std::vector<pid_t>& pids);

/// (true, ok text) when PROC_PATH's probe file exists; otherwise, as root,
/// mounts proc there with MOUNT_PROGRAM and checks again.
std::pair<bool, std::string> _verify_proc_mounted();

}  // namespace Halyard::Kill
