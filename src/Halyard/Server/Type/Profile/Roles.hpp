#pragma once
// Whether the server's enabled roles allow a service or a requirement.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace Halyard::Server::Type::Profile::Roles {

/// True when the service belongs to no role or at least one of its roles is
/// enabled. Asks each role itself, so a role every profile needs still
/// refuses its services when it is switched off.
bool is_service_allowed(std::string_view service);
/// Why the roles of a service that is_service_allowed refuses refuse it: for
/// each of its roles, what switches it off or makes it unavailable and how to
/// change that ("; " between roles). Empty for an allowed service.
std::string why_service_refused(std::string_view service);
/// True for a role every profile enables, otherwise the role's own answer.
/// Accepts a short name or a class name; an unknown role is not enabled.
bool is_role_enabled(std::string_view role);
/// A short name, a list of names (all must be enabled) or a requirement
/// {"match": "all"|"any", "roles": [...]}.
bool are_roles_enabled(const nlohmann::json& rule);
/// Throws RoleDisabled (with the disabled short name, or the list of them)
/// unless the requirement holds. `any` with an empty list fails. Throws
/// BadArgument for a match type other than all/any.
void verify_roles_enabled(const nlohmann::json& rule);
/// See Profile::get_optional_roles_for_profile.
std::map<std::string, bool> get_optional_roles_for_profile(std::string_view profile);
/// Short names of the roles that own the service, in registry order.
std::vector<std::string> _get_service_roles(std::string_view service);
/// "all" for nothing or empty, "all"/"any" unchanged, else BadArgument.
std::string _normalize_match_type(const nlohmann::json& match);

}  // namespace Halyard::Server::Type::Profile::Roles
