/*
 * Evaluates nested any/all rules against a predicate the caller supplies. normalize_match_type
 * turns a map's "match" field into "all" or "any", and any_all_match recurses through lists and
 * maps, handing each plain leaf value to the predicate. Lists, and maps without a match field,
 * require every item.
 */
#include "Halyard/Server/Type/Profile/Matcher.hpp"

#include "Halyard/Exception.hpp"

namespace Halyard::Server::Type::Profile::detail {

std::string normalize_match_type(const nlohmann::json& match) {
  if (match.is_null()) return "all";
  if (match.is_string()) {
    const auto& s = match.get_ref<const std::string&>();
    if (s.empty() || s == "all") return "all";
    if (s == "any") return "any";
  }
  throw Exception::create("BadArgument", {{"name", "match"}, {"value", match.is_string() ? match.get<std::string>() : match.dump()},
                                          {"allowed", nlohmann::json::array({"all", "any"})}});
}

bool any_all_match(const nlohmann::json& rule, const std::function<bool(const nlohmann::json&)>& predicate) {
  if (rule.is_array()) {
    for (const auto& item : rule)
      if (!any_all_match(item, predicate)) return false;
    return true;
  }
  if (!rule.is_object()) return predicate(rule);
  // The match type is normalised before any item is tested, so an invalid type throws even when
  // the items alone would decide the result.
  const std::string type = normalize_match_type(rule.contains("match") ? rule.at("match") : nlohmann::json());
  nlohmann::json items = rule.contains("items") ? rule.at("items") : nlohmann::json::array();
  // A single non-list value becomes a one-item list, so {"match":"any","items":"DNS"} tests only
  // "DNS". An empty list gives true under all and false under any.
  if (!items.is_array()) items = nlohmann::json::array({items});
  if (type == "any") {
    for (const auto& item : items)
      if (any_all_match(item, predicate)) return true;
    return false;
  }
  for (const auto& item : items)
    if (!any_all_match(item, predicate)) return false;
  return true;
}

}  // namespace Halyard::Server::Type::Profile::detail
