/*
 * Tests the profile role checks against the touch files and the Postgres flag that the RoleTest
 * fixture writes into its temporary directory. It covers which services are allowed or refused,
 * which roles a service maps to (aliases included), role-enabled questions, rules with an "any" or
 * "all" match, and how the match word is normalized. Because enabled answers are remembered per
 * process, each case empties the caches and the roles directory before writing new touch files.
 */
#include "Halyard/Server/Type/Profile/Roles.hpp"

#include <gtest/gtest.h>

#include "Halyard/Exception.hpp"
#include "Halyard/Server/Type/RoleFixture.hpp"

namespace Roles = Halyard::Server::Type::Profile::Roles;
namespace Role = Halyard::Server::Type::Role;
using Halyard::Exception;
using json = nlohmann::json;

// A service is refused only when every role listing it is off: hydavd with two of its three roles
// off is still allowed. A service in no role's list is always allowed.
TEST_F(RoleTest, ServiceIsRefusedOnlyWhenAllItsRolesAreOff) {
  struct Case {
    std::string service;
    std::vector<std::string> off;
    bool postgres;
    bool want;
  } cases[] = {
      {"mysqld", {"MySQL"}, false, true},  // not in any role's list
      {"mysql", {"MySQL"}, false, false},
      {"mysql", {}, false, true},
      {"hydavd", {"CalendarContact", "MailReceive"}, false, true},
      {"hydavd", {"CalendarContact", "WebDisk"}, false, true},
      {"hydavd", {"CalendarContact", "MailReceive", "WebDisk"}, false, false},
      {"exim", {"MailLocal"}, false, true},
      {"exim", {"MailSend"}, false, true},
      {"exim", {"MailLocal", "MailSend"}, false, false},  // roles every profile needs still count
      {"exim-altport", {"MailSend"}, false, false},
      {"dovecot", {"MailLocal", "MailReceive"}, false, false},
      {"pdns", {"DNS"}, false, false},
      {"proftpd", {"FTP"}, false, false},
      {"postgresql", {}, false, false},  // no flag in the global cache
      {"postgresql", {}, true, true},
      {"postgresql", {"Postgres"}, true, false},
      {"spamd", {"SpamFilter"}, false, false},
      {"httpd", {"WebServer"}, false, false},
      {"tailwatchd", {"WebServer", "MailLocal", "MailSend", "DNS"}, false, true},
      // Built-in aliases drive the same units as their words: their roles too.
      {"mariadb", {"MySQL"}, false, false},
      {"mariadb", {}, false, true},
      {"exim4", {"MailLocal", "MailSend"}, false, false},
      {"exim4", {"MailSend"}, false, true},
  };
  for (const auto& c : cases) {
    // Emptying the caches and recreating an empty roles directory keeps one case's touch files and
    // remembered answers from leaking into the next.
    reset();
    std::filesystem::remove_all(dir / "roles");
    ::mkdir((dir / "roles").c_str(), 0700);
    for (const auto& r : c.off) off(r);
    // The flag is written in every case, so the postgresql cases depend only on `c.postgres`.
    postgres_flag(c.postgres ? "1" : "0");
    EXPECT_EQ(Roles::is_service_allowed(c.service), c.want) << c.service << " with " << c.off.size() << " off";
  }
}

TEST_F(RoleTest, ServiceRolesInRegistryOrder) {
  // The roles come back as short names in registry order, and an alias such as exim4 or mariadb
  // maps to the same roles as exim or mysql.
  EXPECT_EQ(Roles::_get_service_roles("hydavd"), (std::vector<std::string>{"CalendarContact", "MailReceive", "WebDisk"}));
  EXPECT_EQ(Roles::_get_service_roles("exim"), (std::vector<std::string>{"MailLocal", "MailSend"}));
  EXPECT_TRUE(Roles::_get_service_roles("mysqld").empty());
  EXPECT_EQ(Roles::_get_service_roles("exim4"), (std::vector<std::string>{"MailLocal", "MailSend"}));
  EXPECT_EQ(Roles::_get_service_roles("mariadb"), (std::vector<std::string>{"MySQL"}));
}

TEST_F(RoleTest, UntestableTouchFileDoesNotRefuseTheService) {
  // A 5000-character name is too long for the file system to look up. The service check still
  // allows the service instead of failing.
  Role::ROLES_TOUCHFILE_BASE_PATH = dir / std::string(5000, 'x');
  EXPECT_TRUE(Roles::is_service_allowed("ftpd"));
}

TEST_F(RoleTest, RoleEnabledAnswers) {
  off("MailLocal");
  off("DNS");
  EXPECT_TRUE(Roles::is_role_enabled("MailLocal"));  // every profile enables it
  EXPECT_FALSE(Roles::is_role_enabled("DNS"));
  EXPECT_TRUE(Roles::is_role_enabled("FTP"));
  // An unknown role answers false rather than throwing.
  EXPECT_FALSE(Roles::is_role_enabled("NoSuchRole"));

  EXPECT_TRUE(Roles::are_roles_enabled("FTP"));
  // An array needs every role on; an object with "any" needs one; an object without "match"
  // behaves as "all".
  EXPECT_FALSE(Roles::are_roles_enabled(json::array({"FTP", "DNS"})));
  EXPECT_TRUE(Roles::are_roles_enabled(json{{"match", "any"}, {"roles", {"FTP", "DNS"}}}));
  EXPECT_FALSE(Roles::are_roles_enabled(json{{"roles", {"FTP", "DNS"}}}));
  EXPECT_THROW(Roles::are_roles_enabled(json{{"match", "some"}, {"roles", {"FTP"}}}), Exception);
}

TEST_F(RoleTest, VerifyRolesEnabled) {
  off("DNS");
  off("FTP");
  off("MailSend");
  // Turns the outcome into "passes" or into "<kind> <role text>", where the role text lists the
  // disabled roles, joined by ", ", in the rule's own order ("FTP, DNS").
  auto failure = [](const json& rule) -> std::string {
    try {
      Roles::verify_roles_enabled(rule);
      return "passes";
    } catch (const Exception& e) {
      return e.kind() + " " + e.get_text("role");
    }
  };
  struct Case {
    json rule;
    std::string want;
  } cases[] = {
      {json{{"match", "any"}, {"roles", json::array()}}, "RoleDisabled "},
      {json{{"match", "all"}, {"roles", json::array()}}, "passes"},
      {json{{"roles", json::array()}}, "passes"},
      {json{{"match", "all"}, {"roles", {"WebServer", "DNS", "FTP"}}}, "RoleDisabled DNS, FTP"},
      {json{{"match", "any"}, {"roles", {"WebServer", "DNS"}}}, "passes"},
      {json{{"match", "any"}, {"roles", {"FTP", "DNS"}}}, "RoleDisabled FTP, DNS"},
      {json{{"match", ""}, {"roles", {"DNS"}}}, "RoleDisabled DNS"},
      {"WebServer", "passes"},
      {"DNS", "RoleDisabled DNS"},
      {"MailSend", "passes"},  // every profile enables it
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.rule), c.want) << c.rule.dump();
  EXPECT_THROW(Roles::verify_roles_enabled(json{{"match", "most"}, {"roles", {"DNS"}}}), Exception);
}

TEST(ProfileRoles, NormalizeMatchType) {
  // Null and "" both become "all". Matching is case-sensitive and only strings are accepted, so
  // "ANY", 1 and an array raise BadArgument naming "match".
  EXPECT_EQ(Roles::_normalize_match_type(nullptr), "all");
  EXPECT_EQ(Roles::_normalize_match_type(""), "all");
  EXPECT_EQ(Roles::_normalize_match_type("all"), "all");
  EXPECT_EQ(Roles::_normalize_match_type("any"), "any");
  for (const json& bad : {json("ANY"), json("none"), json(1), json::array()}) {
    try {
      Roles::_normalize_match_type(bad);
      ADD_FAILURE() << bad.dump();
    } catch (const Exception& e) {
      EXPECT_TRUE(e.isa("BadArgument"));
      EXPECT_EQ(e.get_text("name"), "match");
    }
  }
}
