#pragma once
// Server profiles: fixed combinations of enabled roles. The current profile
// is the one the set of enabled roles matches; a server that matches no node
// profile is a STANDARD server.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace Halyard::Server::Type::Profile {

struct Meta {
  std::vector<std::string> enabled_roles;   ///< role class names that must all be enabled
  std::vector<std::string> optional_roles;  ///< role class names that may be on or off
  int experimental = 0;
  std::optional<std::string> name;         ///< present after get_meta_with_descriptions
  std::optional<std::string> description;  ///< present after get_meta_with_descriptions
};
using MetaTable = std::map<std::string, Meta, std::less<>>;

/// The profile table (process-wide; descriptive fields come and go with
/// get_meta/get_meta_with_descriptions).
MetaTable& _META();
/// Class names of the roles every profile enables.
const std::set<std::string, std::less<>>& ENABLED_IN_ALL_PROFILES();

namespace Descriptions {
struct Text {
  std::string name;
  std::string description;
};
const std::map<std::string, Text, std::less<>>& table();
}  // namespace Descriptions

/// Name of the current profile, determined once per process.
std::string get_current_profile();
/// Forgets the remembered current profile.
void _reset_cache();
bool current_profile_matches(std::string_view profile);
bool current_profile_matches(const std::vector<std::string>& profiles);
/// A profile name, a list of names (any of them) or {"match", "items"}.
/// A map whose items is not a list is a programming error.
bool is_valid_for_profile(const nlohmann::json& rule);
const MetaTable& get_meta();
const MetaTable& get_meta_with_descriptions();
/// Registry roles the profile neither enables nor allows; nothing when none.
/// An unknown profile is a programming error.
std::optional<std::vector<std::string>> get_disabled_roles_for_profile(std::string_view profile);
/// Optional role class name -> whether it is enabled. BadArgument for an
/// unknown profile.
std::map<std::string, bool> get_optional_roles_for_profile(std::string_view profile);
std::vector<std::string> get_all_possible_roles();
/// Service subdomains of the profile's enabled, then optional roles.
/// BadArgument for an unknown profile.
std::vector<std::string> get_service_subdomains_for_profile(std::string_view profile);

}  // namespace Halyard::Server::Type::Profile
