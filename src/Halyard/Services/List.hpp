#pragma once
// The product's list of managed services, reduced to what the enabled rules
// need: the alternate-port mail service and whether it is switched on.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Halyard::Services::List {

/// The alternate-port instance of the mail transfer service.
inline const std::string EXIM_ALTPORT_SERVICE = "exim-altport";
/// Its ports, decimal numbers (1-65535) separated by line ends, blanks or
/// commas ("26,2525"); the service is on when at least one valid port is
/// listed.
inline std::string EXIM_ALTPORT_FILE = "/etc/halyard/exim_altports";

struct Record {
  std::string name;
  /// 1 on, 0 off; absent when it cannot be told (the ports file cannot be read).
  std::optional<int> enabled;
};

/// The record of a service this list knows, or nothing. `with_state` asks for
/// the `enabled` member; `extra` names services the caller adds (unused here).
std::optional<Record> canonicalize_service(std::string_view service, int with_state,
                                           const std::vector<std::string>& extra);

}  // namespace Halyard::Services::List
