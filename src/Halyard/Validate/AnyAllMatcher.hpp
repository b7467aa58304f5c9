#pragma once
// Applies a yes/no question to a list of names, asking that all or any of
// them pass.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace Halyard::Validate::AnyAllMatcher {

/// `selection` is a name (one item), an array of names (all must pass), or an
/// object {"items": name or array, "match": "all" | "any"} (default "all").
/// An empty item list, an item that is not a string, an unknown match word
/// or any other shape answers false: nothing was shown to pass.
bool match(const nlohmann::json& selection, const std::function<bool(const std::string&)>& predicate);

}  // namespace Halyard::Validate::AnyAllMatcher
