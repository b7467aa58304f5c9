#pragma once
// Finding a program in a list of directories.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Halyard::FindBin {

/// Directories searched when the caller gives none.
inline std::vector<std::string> DEFAULT_DIRS = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                                 "/usr/bin",        "/sbin",           "/bin"};

/// First path, in list order, at which `program` exists and is executable.
/// A path once found is remembered for the whole process and given for later
/// requests of that program whatever directories they name. Warns for a file
/// that exists but is not executable and for an entry that cannot be tested
/// for a reason other than its absence. A name with a "/" is never found.
/// With `untestable`, it is set when nothing was found and such an entry
/// was among the candidates: "not found" is then no proof of absence.
std::optional<std::string> findbin(std::string_view program,
                                   const std::optional<std::vector<std::string>>& path = std::nullopt,
                                   bool* untestable = nullptr);

/// Forgets every remembered path.
void _reset_cache();

}  // namespace Halyard::FindBin
