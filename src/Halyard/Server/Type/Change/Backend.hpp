#pragma once
// Role switching back end: what a role brings with it.

#include <string>
#include <string_view>
#include <vector>

namespace Halyard::Server::Type::Change::Backend {

/// Service subdomains of a role (class or short name); empty for an unknown role.
std::vector<std::string> get_role_service_subs(std::string_view role);

}  // namespace Halyard::Server::Type::Change::Backend
