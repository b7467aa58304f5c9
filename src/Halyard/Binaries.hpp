#pragma once
// Where the programs the tool needs live.

#include <string>
#include <string_view>

namespace Halyard::Binaries {

/// Full path of a known program (directory, slash, name). An empty name
/// answers empty text; an unknown name is a programming error.
std::string path(std::string_view program);

}  // namespace Halyard::Binaries
