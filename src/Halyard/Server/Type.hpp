#pragma once
// What kind of server this is.

#include <optional>
#include <string>

namespace Halyard::Server::Type {

/// Its existence makes the server DNS-only.
inline std::string DNSONLY_FILE = "/var/halyard/dnsonly";
/// Process-wide override: when set, it is the answer of is_dnsonly.
inline std::optional<bool> DNSONLY_MODE;

/// True on a DNS-only server. A marker that cannot be tested for a reason
/// other than its absence counts as absent.
bool is_dnsonly();

}  // namespace Halyard::Server::Type
