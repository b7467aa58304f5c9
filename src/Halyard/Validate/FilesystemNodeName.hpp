#pragma once
// Names that become one component of a path (a service's log file name).

#include <string_view>

namespace Halyard::Validate::FilesystemNodeName {

/// True for a single path component: non-empty, not "." or "..", at most
/// 255 bytes, without a slash or a NUL byte.
bool is_valid(std::string_view name);

/// Throws Validation (parameters value and reason) unless is_valid(name).
void validate_or_die(std::string_view name);

}  // namespace Halyard::Validate::FilesystemNodeName
