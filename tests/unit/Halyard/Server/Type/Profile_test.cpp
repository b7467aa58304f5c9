/*
 * Tests how the current profile is derived from the enabled roles, and that it stays cached until
 * `_reset_cache`. It also covers rules checked against the profile and the queries over the
 * profile table: disabled and optional roles, service subdomains, and metadata. Cases switch roles
 * on through the fixture's `only`, always keeping the ALWAYS set on so only the roles added decide
 * the profile.
 */
#include "Halyard/Server/Type/Profile.hpp"

#include <gtest/gtest.h>

#include "Halyard/Exception.hpp"
#include "Halyard/Server/Type/RoleFixture.hpp"

namespace Profile = Halyard::Server::Type::Profile;
using Halyard::Exception;
using json = nlohmann::json;

namespace {
const std::set<std::string> ALWAYS = {"JetBackup", "LiteSpeed", "MailLocal", "MailSend", "RegularHalyard", "Reseller"};
// Returns ALWAYS plus the given short names; duplicates collapse because the result is a set.
std::set<std::string> always_and(std::initializer_list<std::string> more) {
  std::set<std::string> s = ALWAYS;
  s.insert(more);
  return s;
}
}  // namespace

TEST_F(RoleTest, CurrentProfileFollowsTheEnabledRoles) {
  std::set<std::string> all;
  // Strips the namespace: for "Halyard::Server::Type::Role::DNS", rfind(':') finds the last colon,
  // and the text after it is "DNS".
  for (const auto& c : Halyard::Server::Type::Role::registry()) all.insert(c.substr(c.rfind(':') + 1));
  struct Case {
    std::set<std::string> on;
    std::string want;
  } cases[] = {
      {all, "STANDARD"},
      {always_and({"MySQL"}), "DATABASENODE"},
      {always_and({"MySQL", "Postgres"}), "DATABASENODE"},
      {always_and({"MySQL", "DNS"}), "DNSNODE"},  // MySQL is optional on a DNS node
      {always_and({"MySQL", "Postgres", "DNS"}), "STANDARD"},
      {always_and({"DNS"}), "DNSNODE"},
      {always_and({"DNS", "MySQL", "MailRelay"}), "DNSNODE"},
      {always_and({"DNS", "FTP"}), "STANDARD"},
      {always_and({"CalendarContact", "MailReceive", "MailRelay", "Webmail"}), "MAILNODE"},
      {always_and({"CalendarContact", "MailReceive", "MailRelay", "Webmail", "SpamFilter", "DNS", "MySQL"}),
       "MAILNODE"},
      {always_and({"CalendarContact", "MailReceive", "MailRelay", "Webmail", "WebServer"}), "STANDARD"},
      {always_and({"CalendarContact", "MailReceive", "Webmail"}), "STANDARD"},
      {ALWAYS, "STANDARD"},
  };
  for (const auto& c : cases) {
    reset();
    std::filesystem::remove_all(dir / "roles");
    ::mkdir((dir / "roles").c_str(), 0700);
    only(c.on);
    std::string on;
    for (const auto& r : c.on) on += r + " ";
    // The touch-file directory is emptied and the caches reset in each pass, so each profile is
    // computed only from `c.on`.
    EXPECT_EQ(Profile::get_current_profile(), c.want) << on;
  }
}

TEST_F(RoleTest, CurrentProfileIsRememberedUntilReset) {
  only(always_and({"MySQL"}));
  EXPECT_EQ(Profile::get_current_profile(), "DATABASENODE");
  EXPECT_TRUE(Profile::current_profile_matches("DATABASENODE"));
  EXPECT_TRUE(Profile::current_profile_matches(std::vector<std::string>{"DNSNODE", "DATABASENODE"}));
  EXPECT_FALSE(Profile::current_profile_matches(std::vector<std::string>{}));
  // Removing the touch files and emptying the role cache does not change the answer; only
  // `_reset_cache` below makes the profile be computed again.
  std::filesystem::remove_all(dir / "roles");
  Halyard::Server::Type::Role::EnabledCache::_unset_all();
  EXPECT_EQ(Profile::get_current_profile(), "DATABASENODE");
  Profile::_reset_cache();
  EXPECT_EQ(Profile::get_current_profile(), "STANDARD");
}

TEST_F(RoleTest, ValidForProfileRules) {
  only(always_and({"DNS"}));
  struct Case {
    json rule;
    bool want;
  } cases[] = {
      {"DNSNODE", true},
      {"STANDARD", false},
      {json::array({"STANDARD", "DNSNODE"}), true},
      {json{{"match", "any"}, {"items", {"STANDARD", "DNSNODE"}}}, true},
      {json{{"match", "all"}, {"items", {"STANDARD", "DNSNODE"}}}, false},
      {json{{"items", json::array()}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(Profile::is_valid_for_profile(c.rule), c.want) << c.rule.dump();
  EXPECT_THROW(Profile::is_valid_for_profile(json{{"match", "any"}, {"items", "DNSNODE"}}), Exception);
  EXPECT_THROW(Profile::is_valid_for_profile(json{{"match", "any"}}), Exception);
}

TEST_F(RoleTest, ProfileTableQueries) {
  // STANDARD has no disabled list at all, while an unknown profile name throws.
  EXPECT_EQ(Profile::get_disabled_roles_for_profile("STANDARD"), std::nullopt);
  auto db = Profile::get_disabled_roles_for_profile("DATABASENODE");
  ASSERT_TRUE(db);
  // DATABASENODE disables ten of the 18 registry roles, listed by full class name in registry
  // order.
  EXPECT_EQ(db->size(), 18u - 6 - 2);
  EXPECT_EQ(db->front(), "Halyard::Server::Type::Role::CalendarContact");
  EXPECT_THROW(Profile::get_disabled_roles_for_profile("NOPE"), Exception);

  off("MailRelay");
  auto optional = Profile::get_optional_roles_for_profile("DNSNODE");
  // Each optional role maps to whether it is on now: MailRelay is false because of the touch file
  // written just above.
  EXPECT_EQ(optional, (std::map<std::string, bool>{{"Halyard::Server::Type::Role::MailRelay", false},
                                                   {"Halyard::Server::Type::Role::MySQL", true}}));
  try {
    Profile::get_optional_roles_for_profile("NOPE");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_TRUE(e.isa("BadArgument"));
    EXPECT_EQ(e.get_text("value"), "NOPE");
  }

  EXPECT_EQ(Profile::get_all_possible_roles(), Halyard::Server::Type::Role::registry());
  auto subs = Profile::get_service_subdomains_for_profile("MAILNODE");
  EXPECT_EQ(std::vector(subs.begin(), subs.begin() + 3), (std::vector<std::string>{"calendars", "contacts", "mail"}));

  const auto& meta = Profile::get_meta_with_descriptions();
  EXPECT_EQ(meta.at("DNSNODE").name, "DNS Node");
  EXPECT_EQ(meta.at("DATABASENODE").experimental, 1);
  // Only the descriptive metadata fills in names; the plain table leaves them empty.
  EXPECT_EQ(Profile::get_meta().at("DNSNODE").name, std::nullopt);
  EXPECT_EQ(Profile::get_meta().at("STANDARD").enabled_roles.size(), 18u);
  // Every profile's enabled list must contain each role in ENABLED_IN_ALL_PROFILES.
  for (const auto& [name, m] : Profile::get_meta()) {
    for (const auto& c : Profile::ENABLED_IN_ALL_PROFILES()) {
      EXPECT_NE(std::find(m.enabled_roles.begin(), m.enabled_roles.end(), c), m.enabled_roles.end()) << name << c;
    }
  }
}
