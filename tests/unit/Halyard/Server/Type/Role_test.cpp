#include "Halyard/Server/Type/Role.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "Halyard/Exception.hpp"
#include "Halyard/Server/Type/RoleFixture.hpp"

namespace Role = Halyard::Server::Type::Role;
using Halyard::Exception;

TEST_F(RoleTest, RegistryHoldsEighteenRolesInAsciiOrder) {
  const auto& names = Role::registry();
  ASSERT_EQ(names.size(), 18u);
  std::vector<std::string> shorts;
  for (const auto& n : names) {
    ASSERT_TRUE(n.starts_with("Halyard::Server::Type::Role::")) << n;
    shorts.push_back(Role::find(n)->short_name());
  }
  EXPECT_TRUE(std::is_sorted(shorts.begin(), shorts.end()));
  EXPECT_EQ(shorts[8], "MailRelay");  // the ninth role sorts between MailReceive and MailSend
  EXPECT_EQ(shorts[7], "MailReceive");
  EXPECT_EQ(shorts[9], "MailSend");
  int touch = 0;
  for (const auto& n : names)
    if (dynamic_cast<const Role::TouchFileRole*>(Role::find(n))) ++touch;
  EXPECT_EQ(touch, 14);  // the thirteen described roles and MailRelay
  EXPECT_EQ(Role::find("DNS"), Role::find("Halyard::Server::Type::Role::DNS"));
  EXPECT_EQ(Role::find("Nope"), nullptr);
  const auto* dns = Role::find("DNS");
  EXPECT_EQ(dns->RPM_TARGETS(), std::vector<std::string>{dns->SERVICES().back()});
  EXPECT_EQ(Role::find("WebDisk")->RESTART_SERVICES(), Role::find("WebDisk")->SERVICES());
  for (const auto& n : names) EXPECT_FALSE(Role::find(n)->_NAME().empty()) << n;
}

TEST_F(RoleTest, TouchFileCreatedAfterTheFirstQuestionIsNotNoticed) {
  const auto* ftp = Role::find("FTP");
  EXPECT_TRUE(ftp->is_enabled());
  off("FTP");
  EXPECT_TRUE(ftp->is_enabled());  // remembered for the process
  EXPECT_EQ(Role::EnabledCache::unset(ftp->class_name()), 1);
  EXPECT_FALSE(ftp->is_enabled());
  EXPECT_THROW(
      {
        try {
          ftp->verify_enabled();
        } catch (const Exception& e) {
          EXPECT_TRUE(e.isa("RoleDisabled"));
          EXPECT_EQ(e.get_text("role"), "FTP");
          throw;
        }
      },
      Exception);
}

TEST_F(RoleTest, EnabledCacheRefusesMisuse) {
  const std::string dns = "Halyard::Server::Type::Role::DNS";
  EXPECT_EQ(Role::EnabledCache::set(dns, 0), 0);
  EXPECT_EQ(Role::EnabledCache::get(dns), 0);
  EXPECT_FALSE(Role::find("DNS")->is_enabled());
  EXPECT_EQ(Role::EnabledCache::unset(dns), 0);
  EXPECT_EQ(Role::EnabledCache::get(dns), std::nullopt);
  EXPECT_EQ(Role::EnabledCache::unset(dns), std::nullopt);
  for (auto [name, value] : {std::pair<std::string, int>{dns, 2}, {dns, -1}, {"DNS", 1}, {"", 0},
                             {"Halyard::Server::Type::Role::", 1}}) {
    EXPECT_THROW(Role::EnabledCache::set(name, value), Exception) << name << " " << value;
  }
}

// Only a readable cache, written by root alone, whose key says PostgreSQL is
// absent switches the role off; a cache that tells nothing (missing,
// unreadable, malformed, owned or writable by another user, without the key
// or with a null) leaves it on, and says so in one line naming the file.
TEST_F(RoleTest, PostgresFollowsTheGlobalCacheFlag) {
  const std::string cache_file = dir / "global.json";
  constexpr uid_t kRoot = 0, kNobody = 65534;
  struct Case {
    std::string content;  // "<none>": no file
    bool want;
    bool told;               // one warning line naming the file and the key
    uid_t owner = kRoot;
    mode_t mode = 0644;
    std::string why = "";    // in the warning
  } cases[] = {
      {"<none>", true, true},
      {"", true, true},
      {"not json", true, true},
      {"[]", true, true},
      {R"({"data":[]})", true, true},
      {R"({"data":{}})", true, true},
      {R"({"data":{"has_postgres":1}})", true, false},
      {R"({"data":{"has_postgres":"1"}})", true, false},
      {R"({"data":{"has_postgres":true}})", true, false},
      {R"({"data":{"has_postgres":0}})", false, false},
      {R"({"data":{"has_postgres":"0"}})", false, false},
      {R"({"data":{"has_postgres":""}})", false, false},
      {R"({"data":{"has_postgres":false}})", false, false},
      {R"({"data":{"has_postgres":null}})", true, true, kRoot, 0644, "null"},
      {R"({"data":{"has_postgres":0}})", true, true, kNobody, 0644, "owned by nobody (uid 65534), not by root"},
      {R"({"data":{"has_postgres":0}})", true, true, kRoot, 0664, "writable by its group (mode 0664)"},
      {R"({"data":{"has_postgres":0}})", true, true, kRoot, 0646, "writable by others (mode 0646)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content + " owner " + std::to_string(c.owner) + " mode " + std::to_string(c.mode));
    if (c.owner != ::geteuid() && ::geteuid() != 0) continue;  // only root can give a file away
    reset();
    ::unlink(cache_file.c_str());
    if (c.content != "<none>") {
      halyard_test::spew(cache_file, c.content);
      ASSERT_EQ(::chmod(cache_file.c_str(), c.mode), 0);
      ASSERT_EQ(::chown(cache_file.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    halyard_test::CaptureFd err(2);
    EXPECT_EQ(Role::find("Postgres")->is_enabled(), c.want);
    const std::string printed = err.finish();
    EXPECT_EQ(printed.find(cache_file + " ") != std::string::npos && printed.find("data.has_postgres") != std::string::npos &&
                  std::count(printed.begin(), printed.end(), '\n') == 1,
              c.told)
        << printed;
    EXPECT_NE(printed.find(c.why), std::string::npos) << printed;
  }
  // A cache that is a symbolic link or a directory tells nothing either.
  reset();
  halyard_test::spew(dir / "real.json", R"({"data":{"has_postgres":0}})");
  ::unlink(cache_file.c_str());
  ASSERT_EQ(::symlink((dir / "real.json").c_str(), cache_file.c_str()), 0);
  {
    halyard_test::CaptureFd err(2);
    EXPECT_EQ(Role::postgres_unavailable(), std::nullopt);
  }
  reset();
  ::unlink(cache_file.c_str());
  ::mkdir(cache_file.c_str(), 0700);
  {
    halyard_test::CaptureFd err(2);
    EXPECT_EQ(Role::postgres_unavailable(), std::nullopt);
  }
}

// The role used to read the cache with its own size limit: a cache the
// product's reader accepted (and the remote-MySQL rule believed) switched
// PostgreSQL off, so a restart of a running postgresql stopped it.
TEST_F(RoleTest, PostgresFlagAgreesWithTheGlobalCacheReader) {
  const std::string cache_file = dir / "global.json";
  std::string padding(5 * 1024 * 1024, 'x');
  halyard_test::spew(cache_file, R"({"data":{"has_postgres":0,"remote_mysql":1,"pad":")" + padding + R"("}})");
  EXPECT_TRUE(Halyard::GlobalCache::is_true(
      Halyard::GlobalCache::data(Halyard::GlobalCache::SERVER_CACHE, Halyard::GlobalCache::REMOTE_MYSQL_KEY)));
  EXPECT_NE(Role::postgres_unavailable(), std::nullopt);
  EXPECT_FALSE(Role::find("Postgres")->is_enabled());
}

// A refused role says what decides and how to change it.
TEST_F(RoleTest, WhyNotEnabledNamesWhatDecides) {
  postgres_flag("0");
  off("DNS");
  EXPECT_EQ(Role::find("FTP")->why_not_enabled(), "");
  EXPECT_EQ(Role::find("DNS")->why_not_enabled(),
            "the role \"DNS\" is switched off by the file " + dir / "roles/DNS" + " (remove it to switch the role on)");
  EXPECT_EQ(Role::find("Postgres")->why_not_enabled(),
            "the role \"Postgres\" is unavailable: the global data cache " + dir / "global.json" +
                " says PostgreSQL is absent (data.has_postgres is 0); set data.has_postgres to 1 there, or remove "
                "the file, to allow PostgreSQL");
}

namespace {
struct Abstract : Role::Base {
  std::string class_name() const override { return "Halyard::Server::Type::Role::Abstract"; }
};
struct AbstractTouch : Role::TouchFileRole {
  std::string class_name() const override { return "Halyard::Server::Type::Role::AbstractTouch"; }
};
}  // namespace

TEST_F(RoleTest, AbstractOperationsAreNotImplemented) {
  auto kind_of = [](auto&& f) {
    try {
      f();
    } catch (const Exception& e) {
      return e.kind() + " " + e.get_text("class");
    }
    return std::string("no exception");
  };
  EXPECT_EQ(kind_of([] { Abstract().verify_enabled(), Abstract()._NAME(); }),
            "NotImplemented Halyard::Server::Type::Role");
  EXPECT_EQ(kind_of([] { AbstractTouch().is_enabled(); }),
            "NotImplemented Halyard::Server::Type::Role::TouchFileRole");
}

TEST_F(RoleTest, UntestableTouchFileIsAnInputOutputFailure) {
  Role::ROLES_TOUCHFILE_BASE_PATH = dir / std::string(5000, 'x');
  try {
    Role::find("FTP")->is_enabled();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_TRUE(e.isa("IO")) << e.kind();
    EXPECT_NE(e.get_string().find("xxxx/FTP"), std::string::npos) << e.get_string();
  }
  EXPECT_EQ(Role::EnabledCache::get("Halyard::Server::Type::Role::FTP"), std::nullopt);
}

TEST_F(RoleTest, AnyEntryNamedAfterTheRoleSwitchesItOff) {
  // The touch file's content is never read: a dangling link or a directory
  // switches the role off as a file does, and nothing is followed.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "roles/DNS").c_str()), 0);
  ::mkdir((dir / "roles/FTP").c_str(), 0700);
  EXPECT_FALSE(Role::find("DNS")->is_enabled());
  EXPECT_FALSE(Role::find("FTP")->is_enabled());
  EXPECT_TRUE(Role::find("WebServer")->is_enabled());
  // The four roles every profile needs have no touch file.
  off("Reseller");
  EXPECT_TRUE(Role::find("Reseller")->is_enabled());
}
