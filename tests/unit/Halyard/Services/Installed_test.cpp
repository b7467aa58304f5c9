/*
 * Tests Installed::service_is_installed and its helpers: name checks, DNS-only mode, the
 * per-service rules that look for a program or a flag file, the monitor's check files in
 * chkserv.d, and FindBin's cached program search. SetUp points every path the rules consult into
 * one temporary tree: the search lists, the fixed program locations, the MySQL directories, the
 * monitor directory, the BW4 flag, the PHP versions directory and the logger's file. It also
 * clears the caches. Because FindBin and BW4 keep their first answers, every case that changes the
 * tree calls reset() before asking again.
 */
#include "Halyard/Services/Installed.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "Halyard/Chkservd/Config.hpp"
#include "Halyard/Config/Httpd/BW4.hpp"
#include "Halyard/DbUtils.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/FindBin.hpp"
#include "Halyard/Logger.hpp"
#include "Halyard/PHPFPM/Controller.hpp"
#include "Halyard/Server/Type.hpp"
#include "TestUtil.hpp"

namespace Installed = Halyard::Services::Installed;
using halyard_test::spew;

// A fixture tree: bin/ for programs with fixed locations, search/ for the
// program search list, default/ for the default program directories,
// mysql/ for the MySQL server's directories, chkserv.d/ for the monitor.
class ServicesInstalled : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each subtree starts empty, so a rule finds only what a test creates there.
    for (auto d : {"bin", "search", "default", "mysql", "chkserv.d", "php"}) ::mkdir((dir / d).c_str(), 0700);
    saved_search = Installed::PROGRAM_SEARCH_DIRS;
    saved_default = Halyard::FindBin::DEFAULT_DIRS;
    saved_mysql = Halyard::DbUtils::MYSQLD_DIRS;
    Installed::PROGRAM_SEARCH_DIRS = {dir / "search"};
    Halyard::FindBin::DEFAULT_DIRS = {dir / "default"};
    Halyard::DbUtils::MYSQLD_DIRS = {dir / "mysql"};
    // Rules with a fixed program location therefore look only at bin/<name>, and cron only at
    // bin/cron.
    Installed::binary_path = [this](std::string_view p) { return dir / ("bin/" + std::string(p)); };
    Installed::cron_bin_path = [this] { return dir / "bin/cron"; };
    Installed::P0F_PATH = dir / "p0f";
    Halyard::Chkservd::Config::chkservd_dir = dir / "chkserv.d";
    Halyard::Config::Httpd::BW4::FLAG_FILE = dir / "bw4";
    Halyard::PHPFPM::Controller::VERSIONS_DIR = dir / "php";
    Halyard::Logger::STD_LOG_FILE = dir / "error_log";
    // The logger's cached state is dropped so that messages from this test reach dir/error_log,
    // which some tests read back.
    Halyard::Logger::clear_singleton_stash();
    Halyard::Logger::forget_process_caches();
    Halyard::Server::Type::DNSONLY_MODE = false;
    reset();
  }
  void TearDown() override {
    Installed::PROGRAM_SEARCH_DIRS = saved_search;
    Halyard::FindBin::DEFAULT_DIRS = saved_default;
    Halyard::DbUtils::MYSQLD_DIRS = saved_mysql;
    Installed::binary_path = nullptr;
    Installed::cron_bin_path = nullptr;
    // DNSONLY_MODE is returned to unset rather than to false.
    Halyard::Server::Type::DNSONLY_MODE.reset();
    reset();
  }
  // Both caches are process wide; clearing them keeps a remembered lookup from one test or case
  // from answering the next.
  static void reset() {
    Halyard::FindBin::_reset_cache();
    Halyard::Config::Httpd::BW4::_reset_cache();
  }
  // The default mode makes an executable; tests pass 0644 to make a file that exists but cannot
  // run.
  void program(const std::string& rel, mode_t mode = 0755) {
    spew(dir / rel, "#!/bin/sh\n");
    ::chmod((dir / rel).c_str(), mode);
  }
  halyard_test::TempDir dir;
  std::vector<std::string> saved_search, saved_default, saved_mysql;
};

// The names carry a control byte, a space, a leading dash, nothing at all, only dots, a slash, a
// path through "..", and a trailing newline. Check files exist for the first three, so a false
// answer shows the name is rejected before any lookup.
TEST_F(ServicesInstalled, InvalidNameIsNeverInstalled) {
  // Files that a careless lookup would find for each name.
  spew(dir / "chkserv.d/ex\x1bim", "");
  spew(dir / "chkserv.d/a b", "");
  spew(dir / "chkserv.d/-x", "");
  for (std::string name : {"ex\x1bim", "a b", "-x", "", ".", "..", "...", "a/b", "../chkserv.d/exim", "exim\n"}) {
    EXPECT_FALSE(Installed::service_is_installed(name)) << name;
  }
  // The escape byte must show up in the log as "^[" and never raw, so a logged name cannot put
  // control characters into the log.
  const std::string log = halyard_test::slurp(dir / "error_log");
  EXPECT_NE(log.find("ex^[im"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST_F(ServicesInstalled, NamesOfDotsAreNotInstalledEvenThoughTheDirectoryHasThem) {
  // "." and ".." exist in every directory; the monitor lookup must not see them.
  EXPECT_FALSE(Installed::_service_has_chkservd_file(".."));
  EXPECT_FALSE(Installed::service_is_installed(".."));
}

// pure-ftpd in the search list lets ftpd pass in normal mode; for all five services, turning
// DNS-only mode on makes the answer false whatever else exists.
TEST_F(ServicesInstalled, DnsOnlyServerHasNoMailFtpOrDav) {
  program("search/pure-ftpd");
  for (std::string s : {"imap", "pop", "mailman", "ftpd", "hydavd"}) {
    Halyard::Server::Type::DNSONLY_MODE = false;
    EXPECT_TRUE(Installed::service_is_installed(s)) << s;
    Halyard::Server::Type::DNSONLY_MODE = true;
    EXPECT_FALSE(Installed::service_is_installed(s)) << s;
  }
}

// Each of these services has a check file but none of the programs its rule looks for, so the
// rule's false answer prevails; memcached has no rule and follows its check file alone.
TEST_F(ServicesInstalled, RuleThatAnswersFalseWinsOverTheMonitorsCheckFile) {
  for (auto s : {"exim", "exim-altport", "mysql", "postgresql", "clamd", "httpd", "sshd"}) spew(dir / ("chkserv.d/" + std::string(s)), "");
  for (auto s : {"exim", "exim-altport", "mysql", "postgresql", "clamd", "httpd", "sshd"})
    EXPECT_FALSE(Installed::service_is_installed(s)) << s;
  // Without a rule the check file decides.
  EXPECT_FALSE(Installed::service_is_installed("memcached"));
  spew(dir / "chkserv.d/memcached", "");
  EXPECT_TRUE(Installed::service_is_installed("memcached"));
}

// Notable cases: for ftpd only the search list counts, for sshd only the default directories
// count, for mysql only the MySQL directories count; p0f needs only to exist; httpd follows the
// BW4 flag; the last five need no files.
TEST_F(ServicesInstalled, RulesOverAFixtureTree) {
  struct Case {
    std::string service;
    std::vector<std::string> executables;  // created 0755 in the tree
    std::vector<std::string> plain;        // created 0644
    bool want;
  } cases[] = {
      {"exim", {"bin/exim"}, {}, true},
      {"exim-altport", {"bin/exim"}, {}, true},
      {"exim", {}, {"bin/exim"}, false},
      {"clamd", {"bin/clamd"}, {}, true},
      {"spamd", {"bin/spamd"}, {}, true},
      {"pdns", {"bin/pdns_server"}, {}, true},
      {"crond", {"bin/cron"}, {}, true},
      {"crond", {}, {"bin/cron"}, false},
      {"p0f", {}, {"p0f"}, true},  // existence is enough
      {"p0f", {}, {}, false},
      {"ftpd", {"search/proftpd"}, {}, true},
      {"ftpd", {"default/proftpd"}, {}, false},  // only the search list counts
      {"rsyslogd", {"search/rsyslogd"}, {}, true},
      {"nscd", {"search/nscd"}, {}, true},
      {"syslogd", {}, {"search/syslogd"}, false},
      {"sshd", {"default/sshd"}, {}, true},
      {"sshd", {"search/sshd"}, {}, false},
      {"mysql", {"mysql/mariadbd"}, {}, true},
      {"mysql", {"default/mysqld"}, {}, false},
      {"postgresql", {"default/postgres"}, {}, true},
      {"apache_php_fpm", {"php/8.2/sbin/php-fpm"}, {}, true},
      {"apache_php_fpm", {}, {"php/8.2/sbin/php-fpm"}, false},
      {"httpd", {}, {"bw4"}, true},
      {"halyardlogd", {}, {}, true},
      {"tailwatchd", {}, {}, true},
      {"halyard-php-fpm", {}, {}, true},
      {"hysrvd", {}, {}, true},
      {"lmtp", {}, {}, true},
  };
  for (const auto& c : cases) {
    // The tree is rebuilt from nothing and the caches are cleared for every case, so no file or
    // remembered lookup carries over.
    for (auto d : {"bin", "search", "default", "mysql", "php"}) {
      std::filesystem::remove_all(dir / d);
      ::mkdir((dir / d).c_str(), 0700);
    }
    ::unlink((dir / "p0f").c_str());
    ::unlink((dir / "bw4").c_str());
    reset();
    for (const auto& f : c.executables) {
      // Paths such as php/8.2/sbin/php-fpm need their parent directories first.
      std::filesystem::create_directories(std::filesystem::path(dir / f).parent_path());
      program(f);
    }
    for (const auto& f : c.plain) {
      std::filesystem::create_directories(std::filesystem::path(dir / f).parent_path());
      program(f, 0644);
    }
    EXPECT_EQ(Installed::service_is_installed(c.service), c.want) << c.service << " with "
                                                                  << (c.executables.empty() ? "" : c.executables[0]);
  }
}

// After the ftpd check, findbin returns the search-list path even when handed only a nonexistent
// directory, so that answer must have been remembered by the rule's search.
TEST_F(ServicesInstalled, FtpLooksForPureFtpdFirst) {
  program("search/pure-ftpd");
  program("search/proftpd");
  EXPECT_TRUE(Installed::service_is_installed("ftpd"));
  EXPECT_EQ(Halyard::FindBin::findbin("pure-ftpd", std::vector<std::string>{"/nonexistent"}), dir / "search/pure-ftpd");
}

// a/tool comes first in the list but is not executable, so it is skipped and logged, and b/tool is
// returned.
TEST_F(ServicesInstalled, FindBinRemembersAndWarns) {
  ::mkdir((dir / "a").c_str(), 0700);
  ::mkdir((dir / "b").c_str(), 0700);
  program("a/tool", 0644);
  program("b/tool");
  const std::vector<std::string> list{dir / "a", dir / "b"};
  EXPECT_EQ(Halyard::FindBin::findbin("tool", list), dir / "b/tool");
  EXPECT_NE(halyard_test::slurp(dir / "error_log").find(dir / "a/tool"), std::string::npos) << halyard_test::slurp(dir / "error_log");
  // Remembered whatever list a later request gives.
  EXPECT_EQ(Halyard::FindBin::findbin("tool", std::vector<std::string>{dir / "a"}), dir / "b/tool");
  EXPECT_EQ(Halyard::FindBin::findbin("tool"), dir / "b/tool");
  EXPECT_EQ(Halyard::FindBin::findbin("none", list), std::nullopt);
  // A name with a path in it is never searched, and a directory is never a program even with
  // execute bits.
  EXPECT_EQ(Halyard::FindBin::findbin("../b/tool", list), std::nullopt);
  ::mkdir((dir / "a/dirtool").c_str(), 0700);
  EXPECT_EQ(Halyard::FindBin::findbin("dirtool", list), std::nullopt);
}

// The flag is tested once and the answer kept: creating the file changes nothing until
// _reset_cache.
TEST_F(ServicesInstalled, Bw4FlagIsTestedOncePerProcess) {
  EXPECT_FALSE(Halyard::Config::Httpd::BW4::is_bw4());
  spew(dir / "bw4", "");
  EXPECT_FALSE(Halyard::Config::Httpd::BW4::is_bw4());
  Halyard::Config::Httpd::BW4::_reset_cache();
  EXPECT_TRUE(Halyard::Config::Httpd::BW4::is_bw4());
  // The cache is cleared again so that the true answer does not leak into later tests.
  Halyard::Config::Httpd::BW4::_reset_cache();
}

// An untestable flag used to raise, and every restartsrv_httpd ended in an
// I/O failure: now a warning, and the entry at the path decides.
TEST_F(ServicesInstalled, UntestableBw4FlagWarnsInsteadOfFailing) {
  namespace BW4 = Halyard::Config::Httpd::BW4;
  // Both cases make the test fail: a link to itself gives a loop, and 5000 characters exceed the
  // file name length common file systems allow.
  struct Case {
    std::string name;
    bool loop;
    bool want;
  } cases[] = {{"loop", true, true}, {std::string(5000, 'x'), false, true}};
  for (const auto& c : cases) {
    BW4::_reset_cache();
    BW4::FLAG_FILE = dir / c.name;
    if (c.loop) {
      ASSERT_EQ(::symlink(BW4::FLAG_FILE.c_str(), BW4::FLAG_FILE.c_str()), 0);
    }
    testing::internal::CaptureStderr();
    bool got = false;
    // The expectation is a true answer plus a "failed to test" warning on standard error, not an
    // exception.
    EXPECT_NO_THROW(got = BW4::is_bw4()) << c.loop;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << c.loop;
    EXPECT_NE(err.find("failed to test"), std::string::npos) << err;
  }
  BW4::_reset_cache();
}

// A rule's file that could not be tested (here a link loop) counted as
// absent: the service was "not installed", so disabled, and a restart of the
// running daemon stopped it. Not knowing is a warning now, and installed.
TEST_F(ServicesInstalled, UntestableFilesOfARuleCountAsInstalled) {
  // For each rule, the file it looks at is replaced by a link to itself; the service must count as
  // installed and the printed warning must mention "installed".
  struct Case {
    std::string service;
    std::string loop;  // a link to itself where the rule looks
  } cases[] = {
      {"exim", "bin/exim"},           {"clamd", "bin/clamd"},         {"crond", "bin/cron"},
      {"p0f", "p0f"},                 {"rsyslogd", "search/rsyslogd"}, {"ftpd", "search/pure-ftpd"},
      {"sshd", "default/sshd"},       {"mysql", "mysql/mysqld"},      {"postgresql", "default/postgres"},
      {"apache_php_fpm", "php/8.2/sbin/php-fpm"}, {"httpd", "bw4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    for (auto d : {"bin", "search", "default", "mysql", "php"}) {
      std::filesystem::remove_all(dir / d);
      ::mkdir((dir / d).c_str(), 0700);
    }
    ::unlink((dir / "p0f").c_str());
    ::unlink((dir / "bw4").c_str());
    reset();
    const std::filesystem::path loop = dir / c.loop;
    std::filesystem::create_directories(loop.parent_path());
    // The target is the link's own file name, resolved in its own directory, so stat fails with a
    // loop.
    ASSERT_EQ(::symlink(loop.filename().c_str(), loop.c_str()), 0);
    halyard_test::CaptureFd err(2);
    EXPECT_TRUE(Installed::service_is_installed(c.service));
    const std::string printed = err.finish();
    EXPECT_NE(printed.find("installed"), std::string::npos) << printed;
  }
}

// code_name turns each '-', '.' and '@' in these names into '_', and rule_for has a rule under
// every name listed.
TEST(ServicesInstalledCodeName, MapsServiceNamesToRuleNames) {
  EXPECT_EQ(Installed::code_name("exim-altport"), "exim_altport");
  EXPECT_EQ(Installed::code_name("halyard-php-fpm"), "halyard_php_fpm");
  EXPECT_EQ(Installed::code_name("a.b@c"), "a_b_c");
  for (auto rule : {"clamd", "hydavd", "exim", "exim_altport", "ftpd", "httpd", "imap", "pop", "mailman", "mysql",
                    "postgresql", "halyardlogd", "rsyslogd", "spamd", "sshd", "crond", "nscd", "syslogd", "p0f",
                    "apache_php_fpm", "pdns"})
    EXPECT_TRUE(Installed::rule_for(rule)) << rule;
}

// A monitor check that cannot be tested (a link loop) is no proof of absence:
// counting the service as not installed would stop it as disabled.
TEST_F(ServicesInstalled, UntestableMonitorCheckCountsAsInstalled) {
  // A self-link cannot be tested and counts as installed, while a link to a missing target is
  // plain absence and counts as not installed.
  ASSERT_EQ(::symlink("loop", (dir / "chkserv.d/loop").c_str()), 0);
  EXPECT_TRUE(Installed::service_is_installed("loop"));
  ASSERT_EQ(::symlink("nowhere", (dir / "chkserv.d/dangling").c_str()), 0);
  EXPECT_FALSE(Installed::service_is_installed("dangling"));
}
