#pragma once
// Which processes hold given files open, from the descriptor links under
// /proc (PsParser::PROC_PATH).

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace Halyard::Fuser {

/// For each of `files` held open by some process, the PIDs holding it (PIDs
/// taken in text order, so 1000 before 200). Files nobody holds are absent.
std::map<std::string, std::vector<pid_t>> check(const std::vector<std::string>& files);

/// Every PID under /proc, in directory order; empty when /proc cannot be read.
std::vector<pid_t> running_processes();

/// Those of `files` that process `pid` has open (compared exactly with the
/// descriptor link text), sorted, each once.
std::vector<std::string> proc_has_open_files(pid_t pid, const std::vector<std::string>& files);

}  // namespace Halyard::Fuser
