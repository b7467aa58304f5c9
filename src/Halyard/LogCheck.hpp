#pragma once
// Refuses to start daemons when the product's log directory is missing, so
// that a broken installation is reported instead of losing every log line.

#include <string_view>

namespace Halyard::LogCheck {

/// Throws (Generic) naming `program` and the directory when the directory
/// that holds the product's error log does not exist.
void logcheck(std::string_view program);

}  // namespace Halyard::LogCheck
