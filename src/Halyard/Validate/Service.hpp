#pragma once
// Service names as they may appear in log names, patterns and commands.

#include <string_view>

namespace Halyard::Validate::Service {

/// True when `name` is non-empty, made only of ASCII letters, digits and
/// the characters "_", "-", ".", "@" (the characters of service words and
/// systemd unit instances), and starts with a letter, a digit or "_": a name
/// can never be taken for an option ("-H") or a hidden file.
bool is_valid(std::string_view name);

}  // namespace Halyard::Validate::Service
