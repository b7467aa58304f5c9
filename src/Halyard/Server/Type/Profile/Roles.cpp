#include "Halyard/Server/Type/Profile/Roles.hpp"

namespace Halyard::Server::Type::Profile::Roles {

bool is_service_allowed(std::string_view) { return true; }

}  // namespace Halyard::Server::Type::Profile::Roles
