#pragma once
// The invoked name and the argument list as the command entry reads them:
// which service, which arguments after the repairs, or why the run is refused.
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Halyard::RestartSrv::Entry {

/// What the invoked name and the argument list ask for.
struct Invocation {
  std::string service;            ///< the service word; empty when none was given
  std::vector<std::string> args;  ///< the arguments with their repairs (bare action words as options, --stop for stopSERVICE)
  bool help = false;              ///< --help or -h: show the usage for `service`, nothing else
};
/// Reads the invoked name `program` and repairs `args`; the message to refuse
/// the run with when the name, an argument or the combination is not
/// acceptable. Does nothing else.
std::variant<Invocation, std::string> parse_invocation(const std::string& program, std::vector<std::string> args);
/// The refusal of a service word that names no service (none, a bare action
/// word, "base"), or nothing.
std::optional<std::string> refused_service(const std::string& service);

}  // namespace Halyard::RestartSrv::Entry
