#pragma once
// Whether the server's enabled roles allow a service.

#include <string_view>

namespace Halyard::Server::Type::Profile::Roles {

/// True when the service has no roles or at least one of its roles is
/// enabled. Role profiles are not part of this tool yet, so every service is
/// allowed.
bool is_service_allowed(std::string_view service);

}  // namespace Halyard::Server::Type::Profile::Roles
