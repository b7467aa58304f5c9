#pragma once
// Whether one given PID is a live process of the expected program and owner.
// Every failed check is a typed exception; callers treat any of them as "this
// PID is not the service's process".

#include <sys/types.h>

#include <memory>
#include <string>
#include <variant>

#include "Halyard/Proc/PID.hpp"
#include "Halyard/Regex.hpp"

namespace Halyard::ProcessCheck {

class Running {
 public:
  /// Text (matched literally, case-insensitively, anywhere in the command
  /// line) or a compiled pattern (used as it is).
  using Pattern = std::variant<std::string, std::shared_ptr<const Regex>>;

  struct Args {
    std::string pid;
    std::string user;  // account name or uid
    Pattern pattern;
    bool use_services_ignore = false;
  };

  /// Throws MissingParameter ("pattern") for an empty text, InvalidParameter
  /// ("pattern") for a null compiled pattern, InvalidParameter ("user") when
  /// the user is unknown, and the PID object's own failures.
  explicit Running(const Args& args);

  /// True, or throws Process::PatternMismatch, Process::IgnoredCommand or
  /// Process::OwnerMismatch (without stack traces).
  bool check_all();

  Proc::PID& pid_object() { return _pid; }

 private:
  Proc::PID _pid;
  uid_t _uid = 0;
  Pattern _pattern;
  int _use_services_ignore = 0;
};

}  // namespace Halyard::ProcessCheck
