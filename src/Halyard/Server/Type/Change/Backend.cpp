/*
 * Looks a role up through Role::find and answers its service subdomains, or an empty list when no
 * role is found.
 */
#include "Halyard/Server/Type/Change/Backend.hpp"

#include "Halyard/Server/Type/Role.hpp"

namespace Halyard::Server::Type::Change::Backend {

std::vector<std::string> get_role_service_subs(std::string_view role) {
  const auto* r = Role::find(role);
  return r ? r->SERVICE_SUBDOMAINS() : std::vector<std::string>{};
}

}  // namespace Halyard::Server::Type::Change::Backend
