/*
 * Tests for the rules that decide whether a service is enabled (1), disabled (0) or unknown (-1),
 * and for the helpers that create and remove its disable markers. The fixture points every path
 * the rules read into one temporary tree. It also swaps the installed, DNS-only and configuration
 * hooks for lambdas that read fixture fields at call time. Table tests wipe the tree before each
 * row, write that row's files and set those fields, then check the result. Further tests cover
 * marker paths shared between names, symlinks and directories, the remote-database case of
 * `is_provided`, the all/any forms of `are_enabled`, and the reason text that `decide` returns.
 */
#include "Halyard/Services/Enabled.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include "Halyard/Config/Hulk.hpp"
#include "Halyard/Dovecot/Constants.hpp"
#include "Halyard/GlobalCache.hpp"
#include "Halyard/GreyList/Config.hpp"
#include "Halyard/MysqlUtils/MyCnf/Basic.hpp"
#include "Halyard/Server/Type.hpp"
#include "Halyard/ServiceConfig/hydavd.hpp"
#include "Halyard/Services/Enabled/Spamd.hpp"
#include "Halyard/Services/List.hpp"
#include "TestUtil.hpp"

namespace Enabled = Halyard::Services::Enabled;
using halyard_test::spew;
namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;  // path below the fixture -> content

// Every path the enabled rules read, inside one small tree:
//   disabled/<service>.manual|.admin   markers
//   protocols, dovecot.conf            the mail server
//   greylist, hulk, spamd_off, hydavd_not_needed, altports, my.cnf, cache/
class ServicesEnabled : public ::testing::Test {
 protected:
  // Runs before each test. Every path global is redirected first so no rule reads the real system.
  // The global cache is reset so nothing cached by an earlier test carries over.
  void SetUp() override {
    // Marker rows write into this directory, and `touch_disable_file` is expected to succeed here
    // without creating it.
    fs::create_directory(dir / "disabled");
    // The trailing slash is needed because the marker lists are compared with `m()`'s paths, such
    // as `<dir>/disabled/exim.manual`.
    Enabled::DISABLE_DIR = dir / "disabled/";
    Halyard::Dovecot::Constants::PROTOCOLS_FILE = dir / "protocols";
    Halyard::Dovecot::Constants::DOVECOT_CONF_FILE = dir / "dovecot.conf";
    Halyard::GreyList::Config::ENABLED_FILE = dir / "greylist";
    Halyard::Config::Hulk::ENABLED_FILE = dir / "hulk";
    Halyard::Services::Enabled::Spamd::DISABLE_FILE = dir / "spamd_off";
    Halyard::ServiceConfig::hydavd::NOT_NEEDED_FILE = dir / "hydavd_not_needed";
    Halyard::Services::List::EXIM_ALTPORT_FILE = dir / "altports";
    Halyard::MysqlUtils::MyCnf::Basic::MYCNF_FILE = dir / "my.cnf";
    // The cache directory is not created here. `is_provided` therefore starts with no cache until
    // that test makes one.
    Halyard::GlobalCache::CACHE_DIR = dir / "cache";
    Halyard::GlobalCache::reset();
    // The real hooks are kept so `TearDown` can put them back, and so the server-type test can run
    // against them.
    saved_installed = Enabled::installed_check;
    saved_dnsonly = Enabled::dnsonly_check;
    saved_config = Enabled::load_config;
    // Every name counts as installed unless it is in `not_installed`. For example, `not_installed
    // = {"mysql"}` makes `installed_check("mysql")` false while `"exim"` stays true.
    Enabled::installed_check = [this](std::string_view s) { return !not_installed.count(std::string(s)); };
    Enabled::dnsonly_check = [this] { return dnsonly; };
    // A fresh shared copy of `config` is built on each call, so a row that changes `config` is
    // seen by the very next `is_enabled`.
    Enabled::load_config = [this] { return std::make_shared<const Halyard::Config::LoadHyConf::ConfigMap>(config); };
  }
  // Restores the three hooks and clears the cache, so later tests see neither this test's lambdas
  // nor any cached state from its files.
  void TearDown() override {
    Enabled::installed_check = saved_installed;
    Enabled::dnsonly_check = saved_dnsonly;
    Enabled::load_config = saved_config;
    Halyard::GlobalCache::reset();
  }
  // Path of one marker for `name`. For example, `m("exim", ".admin")` gives
  // `<dir>/disabled/exim.admin`, and the suffix defaults to the first marker kind.
  std::string m(const std::string& name, const std::string& suffix = ".manual") {
    return dir / ("disabled/" + name + suffix);
  }
  // Keys are relative to the temporary tree, so `{"disabled/exim.manual", ""}` writes an empty
  // marker file.
  void make(const Files& files) {
    for (const auto& [path, content] : files) spew(dir / path, content);
  }

  halyard_test::TempDir dir;
  // Read by the installed hook on every call; the table loop replaces it per row.
  std::set<std::string> not_installed;
  bool dnsonly = false;
  Halyard::Config::LoadHyConf::ConfigMap config;
  // `decltype` keeps each saved copy the exact type of the global hook it restores.
  decltype(Enabled::installed_check) saved_installed;
  decltype(Enabled::dnsonly_check) saved_dnsonly;
  decltype(Enabled::load_config) saved_config;
};

// One row of the enabled table. The defaults mean every service is installed, the configuration is
// empty and the server is a full one.
struct Case {
  const char* what;
  std::string service;
  Files files;
  // The value `is_enabled` must return: 1 on, 0 off, -1 when the state cannot be told (an empty
  // name here).
  int expected;
  std::set<std::string> not_installed = {};
  Halyard::Config::LoadHyConf::ConfigMap config = {};
  bool dnsonly = false;
};

}  // namespace

// Covers the main rules. mysqld, mariadb and postgres answer to another name's markers and
// installed check. imap and pop ignore markers and follow the protocol list, where pop must find
// the exact token `pop3`. Tokens split on spaces, tabs, CR and commas, with imap and pop3 assumed
// when nothing usable is listed. spamd follows exim and its own switch file. mailman follows
// `skipmailman`. Some daemons are always on or follow their own enable file.
TEST_F(ServicesEnabled, IsEnabledTable) {
  const std::vector<Case> cases = {
      {"no name", "", {}, -1},
      {"no marker", "exim", {}, 1},
      {"first default marker", "exim", {{"disabled/exim.manual", ""}}, 0},
      {"second default marker", "exim", {{"disabled/exim.admin", ""}}, 0},
      {"mysqld answers for mysql", "mysqld", {{"disabled/mysql.manual", ""}}, 0},
      {"mysqld: mysql's installed check", "mysqld", {}, 0, {"mysql"}},
      {"mysqld's own marker is not mysql's", "mysqld", {{"disabled/mysqld.manual", ""}}, 1},
      {"postgres answers for postgresql", "postgres", {{"disabled/postgresql.admin", ""}}, 0},
      {"shared dns list: bind", "bind", {{"disabled/named.manual", ""}}, 0},
      {"shared dns list: pdns", "pdns", {{"disabled/dns.admin", ""}}, 0},
      {"imap in the list", "imap", {{"protocols", "imap pop3"}}, 1},
      {"imap not in the list", "imap", {{"protocols", "pop3"}}, 0},
      {"imap ignores its markers", "imap", {{"protocols", "imap"}, {"disabled/imap.manual", ""}}, 1},
      {"pop looks for pop3", "pop", {{"protocols", "imap pop3\n"}}, 1},
      {"pop is not pop3", "pop", {{"protocols", "imap pop"}}, 0},
      {"pop after a tab", "pop", {{"protocols", "imap\tpop3"}}, 1},
      {"pop before CRLF", "pop", {{"protocols", "imap pop3\r\n"}}, 1},
      {"pop after two spaces", "pop", {{"protocols", "imap  pop3 "}}, 1},
      {"imap before a comma", "imap", {{"protocols", "imap, pop3"}}, 1},
      {"pop after a comma", "pop", {{"protocols", "imap,pop3"}}, 1},
      {"imap in dovecot.conf before a comma", "imap", {{"dovecot.conf", "protocols: imap, lmtp\n"}}, 1},
      {"commas alone name nothing: default list", "pop", {{"protocols", ", ,\n"}}, 1},
      {"protocols from dovecot.conf", "pop", {{"dovecot.conf", "x: 1\nprotocols:\timap pop3 \nprotocols: imap\n"}}, 1},
      {"dovecot.conf without pop3", "pop", {{"dovecot.conf", "protocols: imap lmtp\n"}}, 0},
      {"no protocols configured: default list", "pop", {}, 1},
      {"empty protocol file: default list", "imap", {{"protocols", " \t\n"}}, 1},
      {"spamd follows exim off", "spamd", {{"disabled/exim.manual", ""}}, 0},
      {"spamd follows exim not installed", "spamd", {}, 0, {"exim"}},
      {"spamd ignores its markers", "spamd", {{"disabled/spamd.manual", ""}}, 1},
      {"spamd's own switch", "spamd", {{"spamd_off", ""}}, 0},
      {"spamd not installed", "spamd", {}, 0, {"spamd"}},
      {"mailman flag unset", "mailman", {}, 1},
      {"mailman flag set", "mailman", {}, 0, {}, {{"skipmailman", "1"}}},
      {"mailman flag 0", "mailman", {}, 1, {}, {{"skipmailman", "0"}}},
      {"mailman has no markers", "mailman", {{"disabled/mailman.manual", ""}}, 1},
      {"dnsadmin always on", "dnsadmin", {{"disabled/dnsadmin.manual", ""}}, 1, {"dnsadmin"}},
      {"hysrvd always on", "hysrvd", {{"disabled/hysrvd.manual", ""}}, 1},
      {"greylisting on", "hygreylistd", {{"greylist", ""}}, 1},
      {"greylisting off", "hygreylistd", {}, 0},
      {"brute-force protection on", "hyhulkd", {{"hulk", ""}}, 1},
      {"brute-force protection off", "hyhulkd", {}, 0},
      {"hydavd not needed", "hydavd", {{"hydavd_not_needed", ""}}, 0},
      {"hydavd needed, marker", "hydavd", {{"disabled/hydavd.manual", ""}}, 0},
      {"hydavd needed", "hydavd", {}, 1},
      {"php-fpm on a DNS-only server", "halyard_php_fpm", {}, 0, {}, {}, true},
      {"php-fpm on a full server", "halyard_php_fpm", {}, 1, {"halyard_php_fpm"}},
      {"alternate port listed", "exim-altport", {{"altports", "26\n"}}, 1},
      {"alternate ports none valid", "exim-altport", {{"altports", "0 70000 x\n"}}, 0},
      {"alternate ports not configured", "exim-altport", {}, 0},
      {"alternate ports separated by commas", "exim-altport", {{"altports", "26,2525\n"}}, 1},
      {"alternate ports after a comma", "exim-altport", {{"altports", "x,2525"}}, 1},
      {"exim4 answers for exim", "exim4", {{"disabled/exim.admin", ""}}, 0},
      {"exim4: exim's installed check", "exim4", {}, 0, {"exim"}},
      {"mariadb answers for mysql", "mariadb", {{"disabled/mysql.manual", ""}}, 0},
      {"exim4's own marker", "exim4", {{"disabled/exim4.manual", ""}}, 0},
      {"exim4's own second marker", "exim4", {{"disabled/exim4.admin", ""}}, 0},
      {"mariadb's own marker", "mariadb", {{"disabled/mariadb.manual", ""}}, 0},
      {"spamd follows exim4's word", "spamd", {{"disabled/exim.manual", ""}}, 0},
      {"not installed beats no marker", "exim", {}, 0, {"exim"}},
      {"exempt from the installed check", "tailwatchd", {}, 1, {"tailwatchd"}},
  };
  // Each row starts from an empty tree, so files from one row can never decide the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " (" + c.service + ")");
    // Only the entries are removed, which keeps the temporary directory itself.
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    fs::create_directory(dir / "disabled");
    make(c.files);
    not_installed = c.not_installed;
    config = c.config;
    dnsonly = c.dnsonly;
    // The trace above names the failing row, because one test runs every row.
    EXPECT_EQ(Enabled::is_enabled(c.service), c.expected);
  }
}

// `altports` is made a directory, so it exists but cannot be read as a list of ports.
TEST_F(ServicesEnabled, AlternatePortStateUnknownIsNotDisabled) {
  // The ports file cannot be read (a directory): nothing can be told, which
  // must not count as "off" for a running service.
  fs::create_directory(dir / "altports");
  // Unknown (-1) is expected, not 0, so that an unreadable file does not stop a running service.
  EXPECT_EQ(Enabled::is_enabled("exim-altport"), -1);
}

// A 5000-character path makes the existence test fail with an error instead of reporting the file
// missing. Both daemons must then answer unknown.
TEST_F(ServicesEnabled, DaemonSwitchThatCannotBeTestedIsNotDisabled) {
  Halyard::GreyList::Config::ENABLED_FILE = std::string(5000, 'x');  // ENAMETOOLONG
  Halyard::Config::Hulk::ENABLED_FILE = std::string(5000, 'x');
  EXPECT_EQ(Enabled::is_enabled("hygreylistd"), -1);
  EXPECT_EQ(Enabled::is_enabled("hyhulkd"), -1);
}

TEST_F(ServicesEnabled, UntestableMarkerWarnsAndCountsAsAbsent) {
  // The link points at its own name inside the marker directory, so resolving it loops. The result
  // must be "no marker" (1), plus a warning that names the path.
  fs::create_symlink("exim.manual", m("exim"));  // a loop: stat fails with ELOOP
  // Captures standard error from here until `finish()` returns the text.
  halyard_test::CaptureFd err(2);
  int result = Enabled::is_enabled("exim");
  std::string text = err.finish();
  EXPECT_EQ(result, 1);
  EXPECT_NE(text.find(m("exim")), std::string::npos) << text;
}

// A directory in place of the protocol file falls back to `{imap, pop3}` and warns with the word
// "protocols".
TEST_F(ServicesEnabled, UnreadableProtocolListWarnsAndUsesTheDefault) {
  fs::create_directory(dir / "protocols");
  halyard_test::CaptureFd err(2);
  auto protocols = Enabled::get_dovecot_enabled_protocols();
  std::string text = err.finish();
  EXPECT_EQ(protocols, (std::set<std::string>{"imap", "pop3"}));
  EXPECT_NE(text.find("protocols"), std::string::npos) << text;

  ::setenv("HALYARD_BASE_INSTALL", "1", 1);  // quiet while the product is installed
  // The variable is set before this capture and unset after the call, so only this call runs
  // quietly and later tests warn as usual.
  halyard_test::CaptureFd quiet(2);
  Enabled::get_dovecot_enabled_protocols();
  ::unsetenv("HALYARD_BASE_INSTALL");
  EXPECT_EQ(quiet.finish(), "");
}

// Unlike the greylist and brute-force daemons, spamd counts as enabled (1) when its switch file
// cannot be tested, and it prints a warning.
TEST_F(ServicesEnabled, SpamdStateThatCannotBeToldCountsAsEnabled) {
  Halyard::Services::Enabled::Spamd::DISABLE_FILE = std::string(5000, 'x');  // ENAMETOOLONG
  halyard_test::CaptureFd err(2);
  EXPECT_EQ(Enabled::is_enabled("spamd"), 1);
  EXPECT_NE(err.finish().find("warning"), std::string::npos);
}

// dns, bind and pdns share one list of three markers. imap's three markers begin with mail's two,
// and exim has exactly its two default markers.
TEST_F(ServicesEnabled, SharedListsAndTouchRemove) {
  auto dns = Enabled::get_files_for_service("dns");
  ASSERT_TRUE(dns);
  EXPECT_EQ(dns->size(), 3u);
  EXPECT_EQ(dns, Enabled::get_files_for_service("bind"));
  EXPECT_EQ(dns, Enabled::get_files_for_service("pdns"));
  auto imap = *Enabled::get_files_for_service("imap");
  auto mail = *Enabled::get_files_for_service("mail");
  ASSERT_EQ(imap.size(), 3u);
  EXPECT_EQ(std::vector(imap.begin(), imap.begin() + 2), mail);
  EXPECT_EQ(Enabled::get_files_for_service("exim"), (std::vector{m("exim"), m("exim", ".admin")}));

  // Switching mail off creates only the first marker, yet that alone turns mail off.
  EXPECT_TRUE(Enabled::touch_disable_file("mail"));
  EXPECT_TRUE(fs::exists(mail[0]));
  EXPECT_FALSE(fs::exists(mail[1]));  // only the first is ever created
  EXPECT_EQ(Enabled::is_enabled("mail"), 0);
  spew(mail[1], "");
  // imap's list contains both of mail's markers, so removing imap's markers turns mail back on,
  // including the second marker written by hand.
  EXPECT_TRUE(Enabled::remove_disable_files("imap"));  // removes mail's markers too
  EXPECT_EQ(Enabled::is_enabled("mail"), 1);

  // mailman has no marker list. Touching and removing succeed without touching the tree, while an
  // empty name makes both fail.
  EXPECT_FALSE(Enabled::get_files_for_service("mailman"));
  EXPECT_FALSE(Enabled::service_has_files("mailman"));
  EXPECT_TRUE(Enabled::touch_disable_file("mailman"));  // no marker files: nothing created
  EXPECT_TRUE(Enabled::remove_disable_files("mailman"));
  EXPECT_TRUE(fs::is_empty(dir / "disabled"));
  EXPECT_FALSE(Enabled::touch_disable_file(""));
  EXPECT_FALSE(Enabled::remove_disable_files(""));
}

// Greylisting is switched off by deleting its enable file instead of writing a marker. A second
// call finds it already off and still succeeds.
TEST_F(ServicesEnabled, TouchSwitchesGreylistingOffThroughItsConfiguration) {
  spew(dir / "greylist", "");
  EXPECT_TRUE(Enabled::touch_disable_file("hygreylistd"));
  EXPECT_FALSE(fs::exists(dir / "greylist"));
  EXPECT_FALSE(fs::exists(m("hygreylistd")));
  EXPECT_TRUE(Enabled::touch_disable_file("hygreylistd"));  // already off
}

// An existing symlink at the marker path means the service is already off, so the call succeeds.
// Once the link dangles the call fails, and the missing target is not created.
TEST_F(ServicesEnabled, TouchRefusesALinkInPlaceOfTheMarker) {
  spew(dir / "elsewhere", "x");
  fs::create_symlink(dir / "elsewhere", m("exim"));
  // The link counts as a marker already (the service is off) ...
  EXPECT_TRUE(Enabled::touch_disable_file("exim"));
  // ... and a dangling one is not followed to create its target.
  fs::remove(dir / "elsewhere");
  EXPECT_FALSE(Enabled::touch_disable_file("exim"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// Removal deletes only regular files. The symlink, its target and a directory at a marker path
// survive, and the call still reports success.
TEST_F(ServicesEnabled, RemoveLeavesSymlinksAndDirectoriesAlone) {
  spew(dir / "elsewhere", "x");
  fs::create_symlink(dir / "elsewhere", m("exim"));
  fs::create_directory(m("exim", ".admin"));
  EXPECT_TRUE(Enabled::remove_disable_files("exim"));
  EXPECT_TRUE(fs::is_symlink(m("exim")));
  EXPECT_TRUE(fs::exists(dir / "elsewhere"));
  EXPECT_TRUE(fs::is_directory(m("exim", ".admin")));
}

// An enabled service is provided. mysql, switched off locally by a marker, is provided only when
// something says the database is remote.
TEST_F(ServicesEnabled, IsProvidedCountsARemoteDatabase) {
  fs::create_directory(dir / "cache");
  spew(m("mysql"), "");
  EXPECT_EQ(Enabled::is_provided("exim"), 1);
  EXPECT_EQ(Enabled::is_provided("mysql"), 0);  // no cache, no client settings
  Halyard::GlobalCache::reset();
  spew(dir / "my.cnf", "[client]\nhost = db.example.net\n");
  // A client host in `my.cnf` counts as remote, so mysql is provided although it is off here.
  EXPECT_EQ(Enabled::is_provided("mysql"), 1);
  // The cache's flag, when present, wins over the client settings.
  struct FlagCase {
    const char* json;
    int expected;
  };
  // 1, "1" and true count as remote; 0, "0", null and "" do not. A missing key, a `data` that is
  // not an object, or text that is not JSON falls back to `my.cnf`, which names a host, giving 1.
  for (const auto& c : std::vector<FlagCase>{{R"({"data":{"remote_mysql":1}})", 1},
                                             {R"({"data":{"remote_mysql":"1"}})", 1},
                                             {R"({"data":{"remote_mysql":true}})", 1},
                                             {R"({"data":{"remote_mysql":0}})", 0},
                                             {R"({"data":{"remote_mysql":"0"}})", 0},
                                             {R"({"data":{"remote_mysql":null}})", 0},
                                             {R"({"data":{"remote_mysql":""}})", 0},
                                             {R"({"data":{"other":1}})", 1},  // no entry: ask the client settings
                                             {R"({"data":[1]})", 1},
                                             {R"(not json)", 1}}) {
    SCOPED_TRACE(c.json);
    // The cache is reset after each write so the next `is_provided` reads this row's file.
    spew(dir / "cache/global.json", c.json);
    Halyard::GlobalCache::reset();
    EXPECT_EQ(Enabled::is_provided("mysql"), c.expected);
  }
  // With the marker gone mysql is enabled locally, which is enough on its own.
  fs::remove(m("mysql"));
  EXPECT_EQ(Enabled::is_provided("mysql"), 1);  // enabled here
}

// exim is off through its marker. A string or an array must be all on. An object holds `services`
// with `match` any or all, and a single string with no `match` works too. An empty list under
// "any" is false.
TEST_F(ServicesEnabled, AreEnabledMatchesAllOrAny) {
  spew(m("exim"), "");
  using nlohmann::json;
  EXPECT_TRUE(Enabled::are_enabled(json("cron")));
  EXPECT_FALSE(Enabled::are_enabled(json("exim")));
  EXPECT_TRUE(Enabled::are_enabled(json::array({"cron", "sshd"})));
  EXPECT_FALSE(Enabled::are_enabled(json::array({"cron", "exim"})));
  EXPECT_TRUE(Enabled::are_enabled(json{{"services", json::array({"cron", "exim"})}, {"match", "any"}}));
  EXPECT_FALSE(Enabled::are_enabled(json{{"services", json::array({"cron", "exim"})}, {"match", "all"}}));
  EXPECT_FALSE(Enabled::are_enabled(json{{"services", json::array({"exim"})}, {"match", "any"}}));
  EXPECT_TRUE(Enabled::are_enabled(json{{"services", "cron"}}));
  EXPECT_FALSE(Enabled::are_enabled(json{{"services", json::array()}, {"match", "any"}}));
  EXPECT_TRUE(Enabled::are_provided(json::array({"cron"})));
}

// The enabled rules reach the real installed check and server type: a name
// that can never be installed is not enabled, and the PHP-FPM daemon is off
// on a DNS-only server.
TEST_F(ServicesEnabled, LinkedToTheInstalledCheckAndTheServerType) {
  // The real installed and DNS-only hooks are restored for this test. The `DNSONLY_MODE` global is
  // saved and put back at the end.
  Enabled::installed_check = saved_installed;
  Enabled::dnsonly_check = saved_dnsonly;
  auto saved_mode = Halyard::Server::Type::DNSONLY_MODE;
  EXPECT_EQ(Enabled::is_enabled("x/y"), 0);
  Halyard::Server::Type::DNSONLY_MODE = false;
  EXPECT_EQ(Enabled::is_enabled("halyard_php_fpm"), 1);
  Halyard::Server::Type::DNSONLY_MODE = true;
  EXPECT_EQ(Enabled::is_enabled("halyard_php_fpm"), 0);
  Halyard::Server::Type::DNSONLY_MODE = saved_mode;
}

// The service word becomes part of a marker path: "../x" reached files
// outside the marker directory.
TEST_F(ServicesEnabled, MarkerFunctionsStayInTheMarkerDirectory) {
  // A service word containing `..` would point outside the marker directory. Both calls must
  // refuse, leave the existing files and create none.
  fs::create_directory(dir / "other");
  spew(dir / "other/keep.admin", "");
  spew(dir / "other/keep.manual", "");
  EXPECT_FALSE(Enabled::remove_disable_files("../other/keep"));
  EXPECT_TRUE(fs::exists(dir / "other/keep.admin"));
  EXPECT_TRUE(fs::exists(dir / "other/keep.manual"));
  not_installed.clear();
  EXPECT_FALSE(Enabled::touch_disable_file("../other/new"));
  EXPECT_FALSE(fs::exists(dir / "other/new.manual"));
}

// What decided is told as it was decided: the file that switched the
// service off under the name the rules answered for, and "not installed"
// only when no switch of the administrator's says off.
TEST_F(ServicesEnabled, VerdictNamesWhatDecided) {
  // The not-installed text is replaced with a recognisable phrase and restored once the rows have
  // run.
  const auto saved_reason = Enabled::not_installed_reason;
  Enabled::not_installed_reason = [](std::string_view s) { return "no software for " + std::string(s); };
  // `only_not_installed` is true only when being uninstalled alone decided the state. `reason`
  // must appear inside the verdict's reason.
  struct VerdictCase {
    const char* what;
    std::string service;
    Files files;
    std::set<std::string> not_installed;
    int state;
    bool only_not_installed;
    std::string reason;  // a part of it
  } cases[] = {
      {"a rename's marker", "mysqld", {{"disabled/mysql.manual", ""}}, {}, 0, false, "disabled/mysql.manual exists"},
      {"an alias's marker", "mariadb", {{"disabled/mysql.admin", ""}}, {}, 0, false, "disabled/mysql.admin exists"},
      {"not installed alone", "clamd", {}, {"clamd"}, 0, true, "no software for clamd"},
      {"a rename not installed", "mysqld", {}, {"mysql"}, 0, true, "no software for mysql"},
      {"not installed and a marker", "clamd", {{"disabled/clamd.admin", ""}}, {"clamd"}, 0, false,
       "disabled/clamd.admin exists"},
      {"spamd's switch file", "spamd", {{"spamd_off", ""}}, {}, 0, false, "switch file"},
      {"spamd not installed and switched off", "spamd", {{"spamd_off", ""}}, {"spamd"}, 0, false, "switch file"},
      {"spamd follows exim's marker", "spamd", {{"disabled/exim.manual", ""}}, {}, 0, false,
       "it follows exim, which is off: the disable marker"},
      // exim missing is no word of the administrator's: a running spamd
      // was stopped as "switched off" for it.
      {"spamd follows exim not installed", "spamd", {}, {"exim"}, 0, true,
       "it follows exim, which is not installed: no software for exim"},
      {"spamd follows exim not installed, its switch file off", "spamd", {{"spamd_off", ""}}, {"exim"}, 0, false,
       "switch file"},
      {"spamd follows exim not installed and switched off", "spamd", {{"disabled/exim.manual", ""}}, {"exim"}, 0,
       false, "it follows exim, which is off: the disable marker"},
      {"an alias's own marker", "exim4", {{"disabled/exim4.admin", ""}}, {}, 0, false, "disabled/exim4.admin exists"},
      {"an alias's own marker, its word not installed", "mariadb", {{"disabled/mariadb.admin", ""}}, {"mysql"}, 0,
       false, "disabled/mariadb.admin exists"},
      {"imap off in the list", "imap", {{"protocols", "pop3"}}, {}, 0, false, "does not name imap"},
      {"mailman's setting", "mailman", {}, {}, 0, false, "\"skipmailman\" switches it off"},
      {"on", "exim", {}, {}, 1, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " (" + c.service + ")");
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    fs::create_directory(dir / "disabled");
    make(c.files);
    not_installed = c.not_installed;
    // Only the mailman row gets `skipmailman`, so no other row is switched off by the
    // configuration.
    config = c.service == "mailman" ? Halyard::Config::LoadHyConf::ConfigMap{{"skipmailman", "1"}}
                                    : Halyard::Config::LoadHyConf::ConfigMap{};
    // An empty expected reason is found in any text, so the "on" row checks only the state and the
    // flag.
    auto v = Enabled::decide(c.service);
    EXPECT_EQ(v.state, c.state);
    EXPECT_EQ(v.not_installed, c.only_not_installed);
    EXPECT_NE(v.reason.find(c.reason), std::string::npos) << v.reason;
  }
  Enabled::not_installed_reason = saved_reason;
}

// On a server where nothing had been switched off yet, the marker directory
// did not exist, and switching a service off failed.
TEST_F(ServicesEnabled, TouchMakesTheMarkerDirectory) {
  // This nested directory does not exist. Switching exim off must create the whole directory chain
  // with mode 0755 and then the marker as a regular file.
  Enabled::DISABLE_DIR = dir / "etc/disabled/";
  EXPECT_TRUE(Enabled::touch_disable_file("exim"));
  EXPECT_TRUE(fs::is_regular_file(dir / "etc/disabled/exim.manual"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "etc/disabled").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(Enabled::is_enabled("exim"), 0);
}

// The aliases and renames answered to one list of markers and were switched
// by another: touching exim4's marker left exim4 on, and removing mysqld's
// markers left it off.
TEST_F(ServicesEnabled, MarkerFunctionsAgreeWithTheRulesForAliasesAndRenames) {
  // `disabling` is every marker that turns the service off. exim4 and mariadb honour their own
  // markers and their base name's, while mysqld and postgres honour only the renamed name's.
  struct MarkerCase {
    std::string service;
    std::vector<std::string> disabling;  // every marker the rules honour for it
  } cases[] = {
      {"exim4", {m("exim"), m("exim", ".admin"), m("exim4"), m("exim4", ".admin")}},
      {"mariadb", {m("mysql"), m("mysql", ".admin"), m("mariadb"), m("mariadb", ".admin")}},
      {"mysqld", {m("mysql"), m("mysql", ".admin")}},
      {"postgres", {m("postgresql"), m("postgresql", ".admin")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    auto files = Enabled::get_files_for_service(c.service);
    ASSERT_TRUE(files);
    EXPECT_EQ(std::set<std::string>(files->begin(), files->end()),
              std::set<std::string>(c.disabling.begin(), c.disabling.end()));
    // The service must start on and must be off after touching. After removing, it must be on
    // again, so both helpers work on the same list the rules read.
    ASSERT_EQ(Enabled::is_enabled(c.service), 1);
    EXPECT_TRUE(Enabled::touch_disable_file(c.service));
    EXPECT_EQ(Enabled::is_enabled(c.service), 0);
    EXPECT_TRUE(Enabled::remove_disable_files(c.service));
    EXPECT_EQ(Enabled::is_enabled(c.service), 1);
    // Each marker is written on its own: it alone must switch the service off, and one removal
    // call must delete it.
    for (const auto& path : c.disabling) {
      SCOPED_TRACE(path);
      spew(path, "");
      EXPECT_EQ(Enabled::is_enabled(c.service), 0);
      EXPECT_TRUE(Enabled::remove_disable_files(c.service));
      EXPECT_FALSE(fs::exists(path));
      EXPECT_EQ(Enabled::is_enabled(c.service), 1);
    }
  }
}
