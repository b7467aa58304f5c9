#pragma once
// Finds the executable a process runs, through its exe link under /proc.

#include <string>

namespace Halyard::Proc::Bin {

/// Second place to look when the link under PsParser::PROC_PATH cannot be
/// read: the system's own /proc, for when PROC_PATH points at another mount.
inline std::string SECOND_PROC_PATH = "/proc";

/// Path of the executable of `pid` (decimal text) with any " (deleted)"
/// marker dropped; empty when the PID is empty or neither link can be read.
std::string getbin(const std::string& pid);

}  // namespace Halyard::Proc::Bin
