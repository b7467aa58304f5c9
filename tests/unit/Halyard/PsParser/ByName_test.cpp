// Process matching by program name: the rule table, then scans of fixture
// trees and of real children with unique names.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "FakeProc.hpp"
#include "Halyard/PsParser.hpp"
#include "Halyard/Regex.hpp"
#include "ProcTestUtil.hpp"

using namespace Halyard::PsParser;
using halyard_test::FakeProc;
using halyard_test::FakeProcess;

namespace {

// Splits like the scan does (blanks only here) and asks the rule.
bool matches(const NameOrPattern& target, const std::string& line, const std::string& file = "") {
  std::vector<std::string> owned;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    std::string w = line.substr(i, j - i);
    if (!w.empty() && w[0] == '/') w = w.substr(w.rfind('/') + 1);
    owned.push_back(w);
    i = j + 1;
  }
  std::vector<std::string_view> args(owned.begin() + 1, owned.end());
  return _proc_matches_regex(*target.pattern(), owned[0], args, target, file);
}

std::string nul(std::string s) {
  std::replace(s.begin(), s.end(), ' ', '\0');
  return s + '\0';
}

}  // namespace

TEST(ProcMatchesRegex, RuleTable) {
  auto re = std::make_shared<const Halyard::Regex>("^(?:named|rndc)$");
  struct Case {
    NameOrPattern target;
    const char* line;
    const char* file;
    bool expected;
  } cases[] = {
      {"bash", "-bash", "", true},                         // login shell
      {"sshd", "sshd: root@pts/0", "", true},              // trailing colon of a retitled process
      {"sshd", "sshd-session: root", "", false},           // only one trailing colon goes, not a suffix
      {"exim", "/usr/sbin/exim -bd -q1h", "", true},
      {"EXIM", "/usr/sbin/exim -bd", "", true},            // names are case-insensitive
      {"exim", "/usr/sbin/exim4 -bd", "", false},          // whole names only
      {"exim", "/usr/sbin/eximstats", "", false},
      {"spamd", "/usr/bin/perl -T -w /usr/local/bin/spamd --pidfile x", "", true},  // interpreter options skipped
      {"spamd", "/usr/bin/python3.11 -u /opt/spamd", "", true},                      // versioned interpreter
      {"spamd", "/usr/bin/perl /usr/local/bin/other spamd", "", false},               // only the script counts
      {"spamd", "/usr/bin/vim /usr/local/bin/spamd", "", false},                      // not an interpreter
      {"foo", "bin/foo", "", false},                       // relative path keeps its directory
      {"bin/foo", "bin/foo --x", "", true},
      {"mysqld", "/usr/sbin/mysqld (deleted)", "", true},  // command line still matches
      {"mysqld", "mysqld-wrapper", "mysqld", true},        // executable file name, exact case
      {"mysqld", "mysqld-wrapper", "MYSQLD", false},
      {std::vector<std::string>{"mysqld"}, "wrapper", "mysqld", false},  // file rule needs a single name
      {std::vector<std::string>{"httpd", "a.b"}, "a.b -k", "", true},
      {std::vector<std::string>{"httpd", "a.b"}, "axb -k", "", false},  // names are literal, "." is no wildcard
      {NameOrPattern(re), "/usr/sbin/named -u named", "", true},
      {NameOrPattern(re), "rndcx", "", false},
      // An interpreter that runs no script file is named by no later word:
      // `sh -s nginx` reads its script from standard input.
      {"nginx", "sh -s nginx", "", false},
      {"nginx", "/bin/bash -s nginx", "", false},
      {"nginx", "/bin/sh -ec nginx", "", false},
      {"nginx", "/usr/bin/perl -e 1 nginx", "", false},
      {"nginx", "/usr/bin/python3 - nginx", "", false},
      {"nginx", "/bin/sh -o posix /usr/sbin/nginx", "", true},   // an option's value skipped
      {"posix", "/bin/sh -o posix", "", false},                  // and never a script
      {"nginx", "/usr/bin/python3 -s /usr/sbin/nginx", "", true},  // python's -s is no stdin
      {"nginx", "/usr/bin/perl -s /usr/sbin/nginx", "", true},    // nor perl's
      {"nginx", "/usr/bin/python3 -m nginx", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matches(c.target, c.line, c.file), c.expected) << c.line;
}

TEST(KnownInterpreters, PatternAcceptsVersionsOnly) {
  Halyard::Regex re("^(?:" + get_known_interpreters_regex() + ")$");
  for (const char* yes : {"perl", "perl5.36", "python3", "python3.11", "sh", "bash", "node"})
    EXPECT_TRUE(re.match(yes)) << yes;
  for (const char* no : {"perldoc", "python3-config", "shx", "ssh", "php-fpm", ""}) EXPECT_FALSE(re.match(no)) << no;
}

TEST(GetPidsByName, FixtureTree) {
  FakeProc proc;
  proc.add({.pid = 250, .cmdline = nul("/usr/sbin/named -u named"), .exe = "/usr/sbin/named"});  // reserved PID
  proc.add({.pid = 400, .cmdline = nul("/usr/sbin/named -u named"), .exe = "/usr/sbin/named"});
  proc.add({.pid = 401, .cmdline = nul("/usr/sbin/named"), .exe = "/usr/sbin/named (deleted)"});
  proc.add({.pid = 402, .cmdline = "", .comm = "named"});                                           // kernel-like: no exe
  proc.add({.pid = 403, .cmdline = nul(" named"), .exe = "/usr/sbin/named"});                       // empty first word
  proc.add({.pid = 404, .cmdline = nul("/usr/bin/tail -f /var/log/named"), .exe = "/usr/bin/tail"});
  proc.add({.pid = 405, .cmdline = nul("renamed"), .exe = "/usr/local/bin/named"});                 // file rule

  auto sorted = [](std::vector<pid_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(get_pids_by_name("named")), (std::vector<pid_t>{400, 401, 405}));
  EXPECT_TRUE(get_pids_by_name(NameOrPattern()).empty());
  EXPECT_TRUE(get_pids_by_name("").empty());
  // A pattern that accepts the empty text would accept everything: nothing.
  EXPECT_TRUE(get_pids_by_name(std::make_shared<const Halyard::Regex>("x*")).empty());
  EXPECT_TRUE(get_pids_by_name(std::vector<std::string>{}).empty());
}

TEST(GetPidsByName, AllowedOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give fixture entries other owners";
  FakeProc proc;
  proc.add({.pid = 400, .cmdline = nul("worker"), .exe = "/bin/worker", .uid = 0});
  proc.add({.pid = 401, .cmdline = nul("worker"), .exe = "/bin/worker", .uid = 1});
  proc.add({.pid = 402, .cmdline = nul("worker"), .exe = "/bin/worker", .uid = 2});
  auto sorted = [](std::vector<pid_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(get_pids_by_name("worker")), (std::vector<pid_t>{400, 401, 402}));
  EXPECT_EQ(sorted(get_pids_by_name("worker", std::vector<std::string>{"daemon", "2"})), (std::vector<pid_t>{401, 402}));
  EXPECT_EQ(get_pids_by_name("worker", std::vector<std::string>{"root"}), std::vector<pid_t>{400});
  EXPECT_TRUE(get_pids_by_name("worker", std::vector<std::string>{"no-such-user-here"}).empty());
}

TEST(GetPidsByName, NonRootSeesOnlyItsOwnProcesses) {
  if (::geteuid() == 0) {
    // Drop to another uid in a child so the rule is exercised even as root.
    FakeProc proc;
    proc.add({.pid = 400, .cmdline = nul("worker"), .exe = "/bin/worker", .uid = 0});
    proc.add({.pid = 401, .cmdline = nul("worker"), .exe = "/bin/worker", .uid = 65534});
    ::chmod(proc.path().c_str(), 0755);
    pid_t child = ::fork();
    if (child == 0) {
      if (::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
      auto pids = get_pids_by_name("worker", std::vector<std::string>{"0"});
      ::_exit(pids == std::vector<pid_t>{401} ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  } else {
    GTEST_SKIP() << "needs root to build entries of two owners";
  }
}

TEST(GetPidsByName, RealChildrenByUniqueName) {
  halyard_test::TempDir dir;
  halyard_test::Children kids;
  std::string prog = halyard_test::unique_sleep(dir);
  std::string name = prog.substr(prog.rfind('/') + 1);
  pid_t a = kids.add(halyard_test::spawn({prog, "30"}));
  pid_t b = kids.add(halyard_test::spawn({"/bin/sh", "-c", "exec \"$0\" 31", prog}));
  ASSERT_TRUE(halyard_test::wait_for_cmdline(a, prog + " 30"));
  ASSERT_TRUE(halyard_test::wait_for_cmdline(b, prog + " 31"));  // after the shell's exec
  auto pids = get_pids_by_name(name);
  std::sort(pids.begin(), pids.end());
  std::vector<pid_t> want = {a, b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(pids, want);

  // The same through the ps reader, as when /proc is unusable.
  READ_PROC = false;
  auto via_ps = get_pids_by_name(name);
  READ_PROC = true;
  std::sort(via_ps.begin(), via_ps.end());
  EXPECT_EQ(via_ps, want);
}
