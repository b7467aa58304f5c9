/*
 * Keeps one process-wide table of server profiles, built on first use, giving each profile its
 * required roles and its optional roles. STANDARD requires every registered role; each other
 * profile requires its own roles plus the set enabled in every profile. The current profile is
 * worked out from which roles are enabled and then cached until _reset_cache. Names and
 * descriptions are merged into or stripped from the same table in place, depending on which getter
 * ran last.
 */
#include "Halyard/Server/Type/Profile.hpp"

#include <algorithm>

#include "Halyard/Exception.hpp"
#include "Halyard/Server/Type/Change/Backend.hpp"
#include "Halyard/Server/Type/Profile/Matcher.hpp"
#include "Halyard/Server/Type/Profile/Roles.hpp"
#include "Halyard/Server/Type/Role.hpp"
#include "Halyard/Term/Visible.hpp"

namespace Halyard::Server::Type::Profile {
namespace {

std::string cls(std::string_view short_name) { return Role::class_name_of(short_name); }

// Appends the set's roles in the set's own sorted order; nothing is removed when a role is listed
// twice.
std::vector<std::string> with_always(std::vector<std::string> roles) {
  for (const auto& c : ENABLED_IN_ALL_PROFILES()) roles.push_back(c);
  return roles;
}

MetaTable make_meta() {
  MetaTable t;
  t["STANDARD"] = Meta{Role::registry(), {}, 0, {}, {}};
  t["MAILNODE"] = Meta{with_always({cls("CalendarContact"), cls("MailReceive"), cls("MailRelay"), cls("Webmail")}),
                       {cls("MySQL"), cls("Postgres"), cls("DNS"), cls("SpamFilter")}, 0, {}, {}};
  t["DNSNODE"] = Meta{with_always({cls("DNS")}), {cls("MySQL"), cls("MailRelay")}, 0, {}, {}};
  t["DATABASENODE"] = Meta{with_always({cls("MySQL")}), {cls("Postgres")}, 1, {}, {}};
  return t;
}

bool descriptions_merged = false;
std::optional<std::string> current_profile;

// Unlike get_disabled_roles_for_profile, an unknown name here is BadArgument, not
// ProgrammingError.
const Meta& meta_of(std::string_view profile) {
  const auto& t = _META();
  auto it = t.find(profile);
  if (it == t.end())
    throw Exception::create("BadArgument", {{"name", "profile"}, {"value", Term::visible(profile)}});
  return it->second;
}

}  // namespace

MetaTable& _META() {
  static MetaTable t = make_meta();
  return t;
}

const std::set<std::string, std::less<>>& ENABLED_IN_ALL_PROFILES() {
  static const std::set<std::string, std::less<>> s{cls("JetBackup"),      cls("LiteSpeed"), cls("MailLocal"),
                                                     cls("MailSend"),       cls("RegularHalyard"),
                                                     cls("Reseller")};
  return s;
}

const std::map<std::string, Descriptions::Text, std::less<>>& Descriptions::table() {
  static const std::map<std::string, Text, std::less<>> t{
      {"STANDARD", {"Standard", "Every role of the panel: web, mail, DNS, databases and the rest."}},
      {"MAILNODE", {"Mail Node", "A server that receives, stores and serves mail."}},
      {"DNSNODE", {"DNS Node", "A server that answers DNS queries for the cluster."}},
      {"DATABASENODE", {"Database Node", "A server that hosts databases for the cluster."}},
  };
  return t;
}

std::string get_current_profile() {
  if (current_profile) return *current_profile;
  // Each class is asked is_enabled at most once per call, even when several profiles name it.
  std::map<std::string, bool> answers;  // role answers, once per call and class
  auto enabled = [&](const std::string& c) {
    auto it = answers.find(c);
    if (it != answers.end()) return it->second;
    const auto* role = Role::find(c);
    bool on = role && role->is_enabled();
    answers.emplace(c, on);
    return on;
  };
  // The first profile that matches wins, so table order decides between profiles that could both
  // match. For example, DNSNODE matches when DNS and every always-enabled role are on and no role
  // outside DNS, the always set, MySQL and MailRelay is on.
  for (const auto& [name, meta] : _META()) {
    if (name == "STANDARD") continue;
    bool matches = true;
    // STANDARD requires the whole registry, so it has no disabled roles and is only ever the
    // fallback.
    if (auto disabled = get_disabled_roles_for_profile(name))
      matches = std::none_of(disabled->begin(), disabled->end(), enabled);
    if (matches) matches = std::all_of(meta.enabled_roles.begin(), meta.enabled_roles.end(), enabled);
    if (matches) return *(current_profile = name);
  }
  return *(current_profile = "STANDARD");
}

void _reset_cache() { current_profile.reset(); }

bool current_profile_matches(std::string_view profile) { return get_current_profile() == profile; }

bool current_profile_matches(const std::vector<std::string>& profiles) {
  const std::string cur = get_current_profile();
  return std::find(profiles.begin(), profiles.end(), cur) != profiles.end();
}

bool is_valid_for_profile(const nlohmann::json& rule) {
  // Strings in an array are compared one by one; other array elements are skipped, and a value
  // that is neither string nor array never matches.
  auto matches = [](const nlohmann::json& v) {
    if (v.is_string()) return current_profile_matches(v.get_ref<const std::string&>());
    if (v.is_array()) {
      std::vector<std::string> names;
      for (const auto& n : v)
        if (n.is_string()) names.push_back(n.get<std::string>());
      return current_profile_matches(names);
    }
    return false;
  };
  if (!rule.is_object()) return matches(rule);
  if (!rule.contains("items") || !rule.at("items").is_array())
    throw Exception::create("ProgrammingError",
                            {{"message", "profile rule without a list of items: " + Term::visible(rule.dump())}});
  return detail::any_all_match(rule, matches);
}

// Strips the names and descriptions that get_meta_with_descriptions wrote. Both getters return the
// same table, so a reference taken earlier changes with whichever one was called last.
const MetaTable& get_meta() {
  auto& t = _META();
  if (descriptions_merged) {
    for (auto& [name, meta] : t) {
      meta.name.reset();
      meta.description.reset();
    }
    descriptions_merged = false;
  }
  return t;
}

const MetaTable& get_meta_with_descriptions() {
  auto& t = _META();
  if (!descriptions_merged) {
    for (auto& [name, meta] : t) {
      // A profile without an entry in Descriptions::table keeps whatever name and description it
      // already had.
      if (auto it = Descriptions::table().find(name); it != Descriptions::table().end()) {
        meta.name = it->second.name;
        meta.description = it->second.description;
      }
    }
    descriptions_merged = true;
  }
  return t;
}

std::optional<std::vector<std::string>> get_disabled_roles_for_profile(std::string_view profile) {
  const auto& t = _META();
  auto it = t.find(profile);
  if (it == t.end())
    throw Exception::create("ProgrammingError",
                            {{"message", "unknown server profile \"" + Term::visible(profile) + "\""}});
  const Meta& m = it->second;
  std::vector<std::string> out;
  // Disabled means registered but neither required nor optional; the answer lists them in registry
  // order, and an empty list becomes nullopt.
  for (const auto& c : Role::registry()) {
    auto in = [&](const std::vector<std::string>& v) { return std::find(v.begin(), v.end(), c) != v.end(); };
    if (!in(m.enabled_roles) && !in(m.optional_roles)) out.push_back(c);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::map<std::string, bool> get_optional_roles_for_profile(std::string_view profile) {
  std::map<std::string, bool> out;
  // Maps each optional role to whether it is enabled right now; nothing here is cached.
  for (const auto& c : meta_of(profile).optional_roles) out[c] = Roles::is_role_enabled(c);
  return out;
}

std::vector<std::string> get_all_possible_roles() { return Role::registry(); }

std::vector<std::string> get_service_subdomains_for_profile(std::string_view profile) {
  const Meta& m = meta_of(profile);
  std::vector<std::string> out;
  // Required roles come first, then optional ones; a subdomain named by two roles appears twice.
  for (const auto* list : {&m.enabled_roles, &m.optional_roles})
    for (const auto& c : *list)
      for (auto& s : Change::Backend::get_role_service_subs(c)) out.push_back(std::move(s));
  return out;
}

}  // namespace Halyard::Server::Type::Profile
