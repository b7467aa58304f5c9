#pragma once
// Private any/all matching of role and profile rules.
//
// A rule is a plain value (the predicate decides), a list (every item must
// pass) or a map {"match": "all"|"any", "items": [...]}. The shared matcher
// of the validation layer answers the same questions; this one keeps the
// profile code free of that dependency.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace Halyard::Server::Type::Profile::detail {

/// "all" for nothing or empty text, "all"/"any" unchanged; anything else
/// throws BadArgument naming the parameter "match".
std::string normalize_match_type(const nlohmann::json& match);

bool any_all_match(const nlohmann::json& rule, const std::function<bool(const nlohmann::json&)>& predicate);

}  // namespace Halyard::Server::Type::Profile::detail
