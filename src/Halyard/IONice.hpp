#pragma once
// The I/O scheduling class of the tool's own process, through ionice. The
// daemons the tool starts inherit it.

#include <optional>
#include <string>

namespace Halyard::IONice {

/// The ionice program; empty: the system's (Halyard::Binaries::path).
inline std::string PROGRAM;

/// Class (0-3 or "keep", "real time", "best-effort", "idle") and class data
/// (0-7) for this process. 1 when ionice succeeded, 0 when it failed, nothing
/// when ionice is not executable or the arguments are invalid.
std::optional<int> ionice(const std::string& cls, int class_data);
std::optional<int> ionice(int cls, int class_data);
/// Resets this process to the class "none". 1 / 0 / nothing as above.
std::optional<int> reset();
/// ionice's report for this process, or nothing.
std::optional<std::string> get_ionice();

}  // namespace Halyard::IONice
