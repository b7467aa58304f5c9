#pragma once
// Where the programs the tool needs live. Three tables, asked in order: the
// product's own programs, the operating system's programs that sit in the
// same place everywhere, and the distribution's table (OS::binary_locations).

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Halyard::Binaries {

/// Root of the product tree; the product table's directories lie under it.
inline std::string PRODUCT_DIR = "/usr/local/halyard";
/// Builds of the product's scripting runtime, one directory per build named by
/// its number ("536"); the highest number that has a bin directory is current.
inline std::string RUNTIME_BUILDS_DIR = "/usr/local/halyard/3rdparty/perl";

/// Full path of a known program (directory, slash, name). An empty name
/// answers empty text; an unknown name is a programming error.
std::string path(std::string_view program);

/// The current runtime build's bin directory; nothing when no build exists.
std::optional<std::string> runtime_bin_dir();

}  // namespace Halyard::Binaries
