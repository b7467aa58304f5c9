/*
 * Answers whether the server's roles permit a service or satisfy a role requirement, using the
 * role registry and each role's cached enabled answer. A service is mapped to its owning roles by
 * scanning the SERVICES list of every registered role. A requirement is turned into the matcher's
 * any/all form, with a predicate that calls is_role_enabled on each string item.
 * verify_roles_enabled runs the same test but reports the disabled short names through a
 * RoleDisabled exception.
 */
#include "Halyard/Server/Type/Profile/Roles.hpp"

#include <algorithm>

#include "Halyard/Debug.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/Server/Type/Profile.hpp"
#include "Halyard/Server/Type/Profile/Matcher.hpp"
#include "Halyard/Server/Type/Role.hpp"
#include "Halyard/Services/Alias.hpp"

namespace Halyard::Server::Type::Profile::Roles {
namespace {

std::string short_of(std::string_view role) {
  auto pos = role.rfind("::");
  return std::string(pos == std::string_view::npos ? role : role.substr(pos + 2));
}

bool role_item_enabled(const nlohmann::json& item) {
  return item.is_string() && is_role_enabled(item.get_ref<const std::string&>());
}

}  // namespace

std::vector<std::string> _get_service_roles(std::string_view service) {
  // A word that stands for another ("mariadb" for "mysql") drives the same
  // daemon: it has that word's roles too.
  const std::string_view word = Services::Alias::stands_for(service);
  std::vector<std::string> out;
  // The registry is walked in order, so the result keeps that order; for "hydavd" the result
  // includes CalendarContact, MailReceive and WebDisk, in that order.
  for (const auto& c : Role::registry()) {
    const auto* role = Role::find(c);
    // A registry name that find cannot resolve is skipped and not counted as an owner.
    if (!role) continue;
    const auto services = role->SERVICES();
    if (std::find(services.begin(), services.end(), service) != services.end() ||
        std::find(services.begin(), services.end(), word) != services.end())
      out.push_back(role->short_name());
  }
  return out;
}

bool is_service_allowed(std::string_view service) {
  const auto roles = _get_service_roles(service);
  // A service that no role owns is not restricted by roles.
  if (roles.empty()) return true;
  // One enabled owner is enough: "exim" stays allowed while MailSend is switched off, as long as
  // MailLocal is enabled.
  for (const auto& r : roles) {
    const auto* role = Role::find(r);
    if (!role) continue;
    try {
      if (role->is_enabled()) return true;
    } catch (const std::exception& e) {
      // A touch file that cannot be tested says nothing about the role; a
      // refusal here would abort a stop, so the role counts as enabled.
      Debug::log_warn("The role \"" + r + "\" could not be checked: " + Exception::get_string(e));
      return true;
    }
  }
  return false;
}

std::string why_service_refused(std::string_view service) {
  std::string out;
  for (const auto& r : _get_service_roles(service)) {
    const auto* role = Role::find(r);
    if (!role) continue;
    std::string why;
    try {
      why = role->why_not_enabled();
    } catch (const std::exception&) {
      return "";  // such a role counts as enabled (is_service_allowed)
    }
    // An enabled owner makes the service allowed, so the whole explanation is dropped instead of
    // listing the other owners.
    if (why.empty()) return "";
    out += (out.empty() ? "" : "; ") + why;
  }
  return out;
}

bool is_role_enabled(std::string_view role) {
  const std::string cls = Role::class_name_of(role);
  // A role enabled in every profile is reported enabled without asking the role itself. A name
  // that is neither in that set nor found in the registry yields false.
  if (ENABLED_IN_ALL_PROFILES().contains(cls)) return true;
  const auto* r = Role::find(cls);
  return r && r->is_enabled();
}

bool are_roles_enabled(const nlohmann::json& rule) {
  if (rule.is_object()) {
    nlohmann::json copy = rule;
    // The matcher reads "items", so the requirement's "roles" list is renamed. A map with neither
    // key has no items, so it passes under all and fails under any.
    if (copy.contains("roles")) {
      copy["items"] = copy["roles"];
      copy.erase("roles");
    }
    return detail::any_all_match(copy, role_item_enabled);
  }
  // A bare list is made an explicit all match. A plain string goes straight to the predicate, and
  // any non-string leaf counts as disabled.
  if (rule.is_array()) return detail::any_all_match({{"match", "all"}, {"items", rule}}, role_item_enabled);
  return detail::any_all_match(rule, role_item_enabled);
}

void verify_roles_enabled(const nlohmann::json& rule) {
  if (rule.is_object()) {
    nlohmann::json roles = rule.contains("roles") ? rule.at("roles") : nlohmann::json::array();
    if (!roles.is_array()) roles = nlohmann::json::array({roles});
    nlohmann::json disabled = nlohmann::json::array();
    for (const auto& r : roles)
      if (!role_item_enabled(r)) disabled.push_back(r.is_string() ? short_of(r.get<std::string>()) : r.dump());
    // The match type is checked after the roles are tested but before anything is thrown, so an
    // invalid type gives BadArgument even when every role is enabled.
    const std::string type = _normalize_match_type(rule.contains("match") ? rule.at("match") : nlohmann::json());
    // Example: {"match":"any","roles":["DNS","FTP"]} with only DNS off gives disabled ["DNS"], 1
    // of 2, so the requirement passes. Under all, the same input throws RoleDisabled with ["DNS"].
    const bool failed = type == "all" ? !disabled.empty() : disabled.size() == roles.size();
    if (failed) throw Exception::create("RoleDisabled", {{"role", disabled}});
    return;
  }
  if (!rule.is_string())
    throw Exception::create("BadArgument", {{"name", "roles"}, {"value", rule.dump()}});
  const std::string cls = Role::class_name_of(rule.get_ref<const std::string&>());
  // A single name takes the same every-profile shortcut as is_role_enabled. Otherwise the role's
  // own verify_enabled throws with its short name.
  if (ENABLED_IN_ALL_PROFILES().contains(cls)) return;
  const auto* r = Role::find(cls);
  // An unknown role is reported as disabled under its short name, e.g. "Foo" for
  // "Halyard::Server::Type::Role::Foo".
  if (!r) throw Exception::create("RoleDisabled", {{"role", short_of(cls)}});
  r->verify_enabled();
}

std::map<std::string, bool> get_optional_roles_for_profile(std::string_view profile) {
  return Profile::get_optional_roles_for_profile(profile);
}

// Delegates to the matcher, so errors name the parameter "match" in the same way.
std::string _normalize_match_type(const nlohmann::json& match) { return detail::normalize_match_type(match); }

}  // namespace Halyard::Server::Type::Profile::Roles
