#pragma once
// The last resort of the status check: find a service's process in the
// process table by owner and command line.

#include <sys/types.h>

#include <optional>
#include <string>

namespace Halyard::Services {

/// A status line for the first process owned by `user` whose command line
/// matches `command_line_regex` (or, without a pattern, whose program is named
/// after the service); empty text when there is none.
std::string check_service(const std::string& service, const std::optional<std::string>& user,
                          const std::optional<std::string>& command_line_regex);

/// A process of the service's program that runs under another user.
struct OtherOwner {
  pid_t pid = 0;
  std::string program;
  std::string user;
};

/// The first process whose program is named `program` and whose owner is not
/// `user`: what the status cannot see when the service's owner is unknown.
/// Nothing when there is none (or `user` names no account).
std::optional<OtherOwner> program_under_other_user(const std::string& program, const std::string& user);

}  // namespace Halyard::Services
