#include "Halyard/Services/Log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Halyard/Global.hpp"
#include "Halyard/RestartSrv/Systemd.hpp"
#include "TestUtil.hpp"

namespace Halyard::Services::Log {
namespace {

using halyard_test::slurp;
using halyard_test::spew;
using halyard_test::TempDir;
using Units = std::optional<std::map<std::string, std::string>>;

TEST(StartupLogName, LegacyNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"pure-ftpd", FTP_STARTUP_LOG_NAME}, {"ProFTPd", FTP_STARTUP_LOG_NAME}, {"exim", "exim"},
      {"EXIM4", "exim"},                   {"imap", "dovecot"},               {"pop", "dovecot"},
      {"imaps", "imaps"},                  {"tailwatch", "tailwatchd"},       {"httpd", "httpd"},
  };
  for (const auto& [service, name] : cases) EXPECT_EQ(get_service_name_from_legacy_name(service), name) << service;
}

class StartupLogFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_dir_ = STARTUP_LOG_DIR;
    STARTUP_LOG_DIR = dir_ / "startup";
    ::mkdir(STARTUP_LOG_DIR.c_str(), 0700);
    SYSTEMD_UNIT_CHECK = [](const std::string&) -> Units { return std::nullopt; };
    SYSTEMCTL_PROGRAM = dir_ / "systemctl";
    Global::reset();
  }
  void TearDown() override {
    STARTUP_LOG_DIR = saved_dir_;
    SYSTEMCTL_PROGRAM.clear();
    STARTUP_LOG_READ_BYTES = saved_read_bytes_;
    STATUS_REPORT_TIMEOUT = saved_timeout_;
  }
  /// A stand-in for systemctl that records its arguments and prints `report`.
  void fake_systemctl(const std::string& report) {
    spew(dir_ / "report", report);
    spew(SYSTEMCTL_PROGRAM, "#!/bin/sh\necho \"$@\" > " + dir_ / "systemctl.args" + "\ncat " + dir_ / "report" +
                                "\nexit 3\n");
    ::chmod(SYSTEMCTL_PROGRAM.c_str(), 0755);
  }

  TempDir dir_;
  std::string saved_dir_;
  size_t saved_read_bytes_ = STARTUP_LOG_READ_BYTES;
  double saved_timeout_ = STATUS_REPORT_TIMEOUT;
};

TEST_F(StartupLogFetch, FromTheLogFile) {
  spew(STARTUP_LOG_DIR + "/svc", "line 1\nline 2\n");
  spew(STARTUP_LOG_DIR + "/dovecot", "dovecot said\n");
  spew(STARTUP_LOG_DIR + "/empty", "");
  Global::last_child_status() = 768;

  EXPECT_EQ(fetch_service_startup_log("svc"), std::make_pair(true, std::string("line 1\nline 2\n")));
  EXPECT_EQ(fetch_service_startup_log("imap"), std::make_pair(true, std::string("dovecot said\n")));
  EXPECT_EQ(Global::last_child_status(), 768);

  for (const char* none : {"empty", "missing"}) {
    auto [ok, message] = fetch_service_startup_log(none);
    EXPECT_FALSE(ok) << none;
    EXPECT_NE(message.find(none), std::string::npos) << message;
  }
}

TEST_F(StartupLogFetch, RefusesBadNamesLinksAndOtherFiles) {
  spew(dir_ / "secret", "not a log\n");
  ASSERT_EQ(::symlink((dir_ / "secret").c_str(), (STARTUP_LOG_DIR + "/linked").c_str()), 0);
  ASSERT_EQ(::mkfifo((STARTUP_LOG_DIR + "/fifo").c_str(), 0600), 0);
  for (const char* name : {"linked", "fifo", ".", "..", "../secret", "a b", "-H"}) {
    auto [ok, message] = fetch_service_startup_log(name);
    EXPECT_FALSE(ok) << name;
    EXPECT_EQ(message.find("not a log"), std::string::npos) << name;
  }
}

TEST_F(StartupLogFetch, UnderSystemdTheStatusReportWithoutItsHeader) {
  fake_systemctl(
      "* svc.service - A service\n     Loaded: loaded\n     Active: active (running)\n   \n"
      "Dec 14 svc[1]: starting\nDec 14 svc[1]: ready\n");
  std::string asked;
  SYSTEMD_UNIT_CHECK = [&](const std::string& service) -> Units {
    asked = service;
    return std::map<std::string, std::string>{{"Id", service + ".service"}};
  };
  spew(STARTUP_LOG_DIR + "/svc", "file text\n");
  Global::last_child_status() = 0;

  EXPECT_EQ(fetch_service_startup_log("svc"),
            std::make_pair(true, std::string("Dec 14 svc[1]: starting\nDec 14 svc[1]: ready\n")));
  EXPECT_EQ(asked, "svc");
  EXPECT_EQ(slurp(dir_ / "systemctl.args"), "status -- svc\n");
  EXPECT_EQ(Global::last_child_status(), 0);

  // A report without a blank line has no journal part.
  fake_systemctl("* svc.service - A service\n     Active: inactive (dead)\n");
  SYSTEMD_UNIT_CHECK = [](const std::string&) -> Units { return std::nullopt; };
  EXPECT_EQ(fetch_service_startup_log("svc", true), std::make_pair(true, std::string()));
}

// A daemon's last error, written as it exited, was at times not yet in the
// report shown for the failed start: journald had not read it.
TEST_F(StartupLogFetch, AFailedRunSyncsTheJournalBeforeReadingIt) {
  const std::string calls = dir_ / "calls";
  fake_systemctl("* svc.service - A service\n   \nDec 14 svc[1]: bad configuration\n");
  spew(SYSTEMCTL_PROGRAM, "#!/bin/sh\necho systemctl \"$@\" >> " + calls + "\ncat " + dir_ / "report" + "\n");
  const std::string saved = JOURNALCTL_PROGRAM;
  JOURNALCTL_PROGRAM = dir_ / "journalctl";
  spew(JOURNALCTL_PROGRAM, "#!/bin/sh\necho journalctl \"$@\" >> " + calls + "\necho not a log line\n");
  ::chmod(JOURNALCTL_PROGRAM.c_str(), 0755);
  struct Case {
    bool failed;
    const char* calls;
  } cases[] = {
      {true, "journalctl --sync\nsystemctl status -- svc\n"},
      {false, "systemctl status -- svc\n"},
  };
  for (const auto& c : cases) {
    ::unlink(calls.c_str());
    EXPECT_EQ(fetch_service_startup_log("svc", true, c.failed),
              std::make_pair(true, std::string("Dec 14 svc[1]: bad configuration\n")));
    EXPECT_EQ(slurp(calls), c.calls) << c.failed;
  }
  // A journal that cannot be synced still leaves the report.
  JOURNALCTL_PROGRAM = dir_ / "missing-journalctl";
  EXPECT_EQ(fetch_service_startup_log("svc", true, true).first, true);
  JOURNALCTL_PROGRAM = saved;
}

// The status report's journal lines included what the daemon said before
// the run began (an earlier restart by hand). The run's start was then taken
// from the wall clock in whole seconds: a run that had waited for the lock
// showed the lock holder's lines, a restart by hand earlier in the same
// second was shown, and with the clock stepped back the failure's lines were
// lost. The unit's journal is now marked by its cursor before the action.
TEST_F(StartupLogFetch, UnderSystemdOnlyLinesAfterTheJournalMark) {
  fake_systemctl("* svc.service - A service\n   \nDec 14 svc[1]: an hour ago\n");
  const std::string saved = JOURNALCTL_PROGRAM;
  JOURNALCTL_PROGRAM = dir_ / "journalctl";
  // The mark query prints what `mark` holds; the read prints `lines`.
  spew(JOURNALCTL_PROGRAM, "#!/bin/sh\necho \"$@\" >> " + dir_ / "journalctl.args" +
                               "\ncase \"$*\" in *--show-cursor*) cat " + dir_ / "mark" + ";; *) cat " +
                               dir_ / "lines" + ";; esac\n");
  ::chmod(JOURNALCTL_PROGRAM.c_str(), 0755);
  std::string eleven;
  for (int i = 1; i <= 11; ++i) eleven += "Dec 15 svc[2]: line " + std::to_string(i) + "\n";
  const std::string huge(1 << 20, 'x');
  const std::string cut = std::string(STARTUP_LOG_LINE_BYTES, 'x') + " [… " +
                          std::to_string((1 << 20) - STARTUP_LOG_LINE_BYTES) + " more bytes of this line left out]";
  struct Case {
    const char* what;
    std::string mark;   // what journalctl answers to the mark query
    std::string lines;  // what it prints for the read
    std::string read;   // the read's arguments; empty: no read
    std::string shown;
  } cases[] = {
      {"the unit's last entry", "-- No entries --\n-- cursor: s=ab;i=5c;b=cd;m=1;t=2;x=3\n",
       "Dec 15 svc[2]: now\n",
       "--no-pager --quiet --output=short --unit=svc.service --after-cursor=s=ab;i=5c;b=cd;m=1;t=2;x=3",
       "Dec 15 svc[2]: now\n"},
      {"a unit without entries", "-- No entries --\n", "Dec 15 svc[2]: first\n",
       "--no-pager --quiet --output=short --unit=svc.service", "Dec 15 svc[2]: first\n"},
      {"only the last lines", "-- cursor: c1\n", eleven, "--no-pager --quiet --output=short --unit=svc.service --after-cursor=c1",
       eleven.substr(eleven.find("line 2\n") - 15)},
      {"a line of a megabyte", "-- cursor: c1\n", "Dec 15 svc[2]: short\n" + huge + "\n",
       "--no-pager --quiet --output=short --unit=svc.service --after-cursor=c1", "Dec 15 svc[2]: short\n" + cut + "\n"},
      // No mark: the status report, whose lines systemd limits to the
      // unit's latest activation.
      {"a journal that did not answer", "", "", "", "Dec 14 svc[1]: an hour ago\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Global::reset();
    ::unlink((dir_ / "journalctl.args").c_str());
    spew(dir_ / "mark", c.mark);
    spew(dir_ / "lines", c.lines);
    mark_journal("svc");
    EXPECT_EQ(fetch_service_startup_log("svc", true), std::make_pair(true, c.shown));
    std::string expected = "--no-pager --lines=0 --show-cursor --unit=svc.service\n";
    if (!c.read.empty()) expected += c.read + "\n";
    EXPECT_EQ(slurp(dir_ / "journalctl.args"), expected);
  }
  JOURNALCTL_PROGRAM = saved;
  Global::reset();
}

TEST_F(StartupLogFetch, FailuresAreAnswersNotExceptions) {
  SYSTEMD_UNIT_CHECK = [](const std::string&) -> Units { throw std::runtime_error("systemd is gone"); };
  auto [ok, message] = fetch_service_startup_log("svc");
  EXPECT_FALSE(ok);
  EXPECT_NE(message.find("systemd is gone"), std::string::npos) << message;

  SYSTEMCTL_PROGRAM = dir_ / "missing-systemctl";
  std::tie(ok, message) = fetch_service_startup_log("svc", true);
  EXPECT_FALSE(ok);
  EXPECT_NE(message.find("missing-systemctl"), std::string::npos) << message;

  // A report without lines, and a systemd that then does not answer about
  // the unit's state: the report stands, and no exception escapes.
  SYSTEMCTL_PROGRAM = dir_ / "systemctl";
  fake_systemctl("* svc.service - Svc\n     Active: failed (Result: exit-code)\n\n");
  const std::string hanging = dir_ / "hanging-systemctl";
  spew(hanging, "#!/bin/sh\nexec sleep 1000\n");
  ::chmod(hanging.c_str(), 0755);
  const std::string saved_systemctl = Halyard::RestartSrv::Systemd::SYSTEMCTL;
  const double saved_limit = Halyard::RestartSrv::Systemd::QUERY_TIMEOUT;
  Halyard::RestartSrv::Systemd::SYSTEMCTL = hanging;
  Halyard::RestartSrv::Systemd::QUERY_TIMEOUT = 0.3;
  EXPECT_NO_THROW(std::tie(ok, message) = fetch_service_startup_log("svc", true));
  Halyard::RestartSrv::Systemd::SYSTEMCTL = saved_systemctl;
  Halyard::RestartSrv::Systemd::QUERY_TIMEOUT = saved_limit;
  EXPECT_TRUE(ok) << message;
  EXPECT_EQ(message, "");
}

// A daemon that printed without end left a log of gigabytes: it was read
// whole (minutes, memory, then bad_alloc after a stop that had worked).
TEST_F(StartupLogFetch, AHugeLogIsReadFromItsEndOnly) {
  const std::string path = STARTUP_LOG_DIR + "/svc";
  const std::string end = std::string(100, 'p') + "\nstarted fine\n";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const off_t hole = off_t{5} << 30;  // sparse: costs no disk
    ASSERT_EQ(::pwrite(fd, end.data(), end.size(), hole), static_cast<ssize_t>(end.size()));
    ::close(fd);
  }
  auto [ok, text] = fetch_service_startup_log("svc");
  ASSERT_TRUE(ok) << text;
  EXPECT_LE(text.size(), STARTUP_LOG_READ_BYTES + 200);
  // The cut first line (zeros and the p's) is dropped; one line says so.
  EXPECT_EQ(text.substr(text.find('\n') + 1), "started fine\n");
  EXPECT_EQ(text.rfind("[Earlier output left out", 0), 0u) << text.substr(0, 200);
  EXPECT_NE(text.substr(0, text.find('\n')).find("5 GiB"), std::string::npos) << text.substr(0, 200);

  // At the bound the whole log is shown; one byte over, its cut line goes.
  STARTUP_LOG_READ_BYTES = 21;
  const std::pair<std::string, std::string> cases[] = {
      {"first line\nlast line\n", "first line\nlast line\n"},
      {"+first line\nlast line\n", "[Earlier output left out: the start-up log holds 22 bytes; only its end is shown.]\n"
                                    "last line\n"},
      {std::string(40, 'z'), "[Earlier output left out: the start-up log holds 40 bytes; only its end is shown.]\n"},
  };
  for (const auto& [content, shown] : cases) {
    spew(path, content);
    EXPECT_EQ(fetch_service_startup_log("svc"), std::make_pair(true, shown)) << content;
  }
}

// systemctl status ran without a time limit: a systemd that did not answer
// held the tool after its action for as long as it liked.
TEST_F(StartupLogFetch, AStatusReportThatNeverEndsIsGivenUp) {
  spew(SYSTEMCTL_PROGRAM, "#!/bin/sh\nprintf '* svc.service\\n\\nsaid this\\n'\nexec sleep 5\n");
  ::chmod(SYSTEMCTL_PROGRAM.c_str(), 0755);
  STATUS_REPORT_TIMEOUT = 0.3;
  auto [ok, message] = fetch_service_startup_log("svc", true);
  EXPECT_FALSE(ok);
  EXPECT_NE(message.find("did not come within 0.3 seconds"), std::string::npos) << message;
}

TEST(DecruftLog, RemovesWebServerWarningsFromLongLogsOnly) {
  const std::string warnings =
      "Warning: DocumentRoot does not exist\n"
      "keep 1\n"
      "  \tWarning: indented\n"
      "httpd: Warning: prefixed\n"
      "[Mon Dec 14] [warn] bracketed\n"
      "keep 2\n";
  const std::string filler(LOG_READ_BYTES, 'x');

  std::string text = warnings + filler;
  _decruft_log_for_service("httpd", text);
  EXPECT_EQ(text, "keep 1\nkeep 2\n" + filler);

  std::string exact = warnings + filler.substr(0, LOG_READ_BYTES - warnings.size());
  ASSERT_EQ(exact.size(), LOG_READ_BYTES);
  const std::string before = exact;
  _decruft_log_for_service("httpd", exact);
  EXPECT_EQ(exact, before);

  std::string other = warnings + filler;
  _decruft_log_for_service("nginx", other);
  EXPECT_EQ(other, warnings + filler);
}

TEST_F(StartupLogFetch, LongWebServerLogIsDecrufted) {
  spew(STARTUP_LOG_DIR + "/httpd", "Warning: noisy\n" + std::string(LOG_READ_BYTES, 'y'));
  EXPECT_EQ(fetch_service_startup_log("httpd"), std::make_pair(true, std::string(LOG_READ_BYTES, 'y')));
}

}  // namespace
}  // namespace Halyard::Services::Log
