#pragma once
// Service names as they may appear in log names, patterns and commands.

#include <string_view>

namespace Halyard::Validate::Service {

/// True when `name` is non-empty and made only of ASCII letters, digits and
/// the characters "_", "-", ".", "@" (the characters of service words and
/// systemd unit instances). Leading "-" is refused so that a name can never
/// be taken for an option of a program it is passed to.
bool is_valid(std::string_view name);

}  // namespace Halyard::Validate::Service
