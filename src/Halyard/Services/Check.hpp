#pragma once
// The last resort of the status check: find a service's process in the
// process table by owner and command line.

#include <optional>
#include <string>

namespace Halyard::Services {

/// A status line for the first process owned by `user` whose command line
/// matches `command_line_regex` (or, without a pattern, whose program is named
/// after the service); empty text when there is none.
std::string check_service(const std::string& service, const std::optional<std::string>& user,
                          const std::optional<std::string>& command_line_regex);

}  // namespace Halyard::Services
