#pragma once
// Creating marker files.

#include <string>

namespace Halyard::FileUtils::TouchFile {

/// Creates `path` (mode 0644) when it is missing, or updates the times of an
/// existing regular file. A symbolic link or anything but a regular file at
/// the path is refused. True on success.
bool touchfile(const std::string& path);

}  // namespace Halyard::FileUtils::TouchFile
