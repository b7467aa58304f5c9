/*
 * Checks a JSON selection of names against a predicate: collect flattens the selection into a
 * list, then the loop stops at the first pass (any) or first failure (all).
 */
#include "Halyard/Validate/AnyAllMatcher.hpp"

#include <vector>

namespace Halyard::Validate::AnyAllMatcher {
namespace {

bool collect(const nlohmann::json& items, std::vector<std::string>& out) {
  if (items.is_string()) {
    out.push_back(items.get<std::string>());
    return true;
  }
  if (!items.is_array()) return false;
  for (const auto& i : items) {
    if (!i.is_string()) return false;
    out.push_back(i.get<std::string>());
  }
  return true;
}

}  // namespace

bool match(const nlohmann::json& selection, const std::function<bool(const std::string&)>& predicate) {
  std::vector<std::string> items;
  bool any = false;
  if (selection.is_object()) {
    auto it = selection.find("items");
    if (it == selection.end() || !collect(*it, items)) return false;
    if (auto m = selection.find("match"); m != selection.end()) {
      if (!m->is_string()) return false;
      const auto& word = m->get_ref<const std::string&>();
      if (word == "any") any = true;
      else if (word != "all") return false;
    }
  } else if (!collect(selection, items)) {
    return false;
  }
  // An empty list answers false even in all mode, where the loop alone would answer true.
  if (items.empty()) return false;
  for (const auto& name : items) {
    bool ok = predicate(name);
    if (any && ok) return true;
    if (!any && !ok) return false;
  }
  // Reached only when no early return fired: all mode passed every name (true), any mode found
  // none (false).
  return !any;
}

}  // namespace Halyard::Validate::AnyAllMatcher
