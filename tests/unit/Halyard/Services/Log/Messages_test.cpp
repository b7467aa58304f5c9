/*
 * Tests the log reading behind service status output. _read_log takes the tail of one file, keeps
 * its newest lines newest first, skips blank ones, filters them, and records why a file could not
 * be read. log_line_pattern builds a regex for a program's syslog lines.
 * fetch_service_log_messages gathers matching lines from the general logs and from service logs,
 * and Display prints the startup log and those messages under headers. The LogMessages fixture
 * points LOG_DIR, the mail log path and Apache's error log into a temporary directory. It resets
 * the list of logs to check before and after each test, because logs_to_check keeps its answer
 * until reset.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Halyard/ConfigFiles/Apache.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/Output.hpp"
#include "Halyard/Output/TestSupport.hpp"
#include "Halyard/Regex.hpp"
#include "Halyard/Services/Log.hpp"
#include "Halyard/Services/Log/Display.hpp"
#include "TestUtil.hpp"

namespace Halyard::Services::Log {
namespace {

using halyard_test::spew;
using halyard_test::TempDir;

// Builds one "prefix i" line for each i from from to to inclusive; empty when from exceeds to.
std::string lines(int from, int to, const std::string& prefix = "line ") {
  std::string s;
  for (int i = from; i <= to; ++i) s += prefix + std::to_string(i) + "\n";
  return s;
}

TEST(ReadLog, TailOfOneFile) {
  // Matches lines that end in an even digit.
  const Regex only_even(R"([02468]$)");
  struct Case {
    const char* what;
    std::string content;
    size_t read_bytes;
    size_t max_messages;
    const Regex* filter;
    std::string want;
  };
  // Reading 8 of 17 bytes starts at "9\nab\ncd\n": the fragment "9" is a cut line and is dropped,
  // leaving ab and cd.
  const std::string long_first = "0123456789\nab\ncd\n";  // 17 bytes; the last 8 start inside "0123456789"
  const Case cases[] = {
      {"shorter than read_bytes keeps its first line", "a\nb\nc\n", 100, 5, nullptr, "c\nb\na"},
      {"longer loses the cut line", long_first, 8, 5, nullptr, "cd\nab"},
      {"exactly read_bytes is not cut", "ab\ncd\n", 6, 5, nullptr, "cd\nab"},
      {"only the last lines count", lines(1, 7), 8192, 5, nullptr, "line 7\nline 6\nline 5\nline 4\nline 3"},
      {"the filter sees only the last lines", lines(1, 7), 8192, 3, &only_even, "line 6"},
      {"the end of the file is no line", "x\ny\n", 8192, 1, nullptr, "y"},
      {"an unfinished last line counts", "x\ny", 8192, 1, nullptr, "y"},
      {"empty lines are not shown", "x\n\n\ny\n\n", 8192, 5, nullptr, "y\nx"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    spew(dir / "log", c.content);
    std::string text;
    // The fields are the path, a file name for error reports, the bytes read from the end, the
    // most lines kept, and an optional filter.
    LogSource source{dir / "log", "", c.read_bytes, c.max_messages, c.filter};
    // The result pairs success with the list of recorded errors.
    auto [ok, errors] = _read_log(text, source);
    EXPECT_TRUE(ok) << c.what;
    EXPECT_TRUE(errors.empty()) << c.what;
    EXPECT_EQ(text, c.want) << c.what;
  }
}

// When the text is not empty, the new lines follow a line break after it.
TEST(ReadLog, AppendsAfterALineBreak) {
  TempDir dir;
  spew(dir / "log", "new\n");
  std::string text = "old";
  EXPECT_TRUE(_read_log(text, {dir / "log"}).first);
  EXPECT_EQ(text, "old\nnew");
}

// Reading only from the end keeps the cost small: ftruncate makes a 4 GiB hole, so the file
// occupies almost no disk.
TEST(ReadLog, ReadsOnlyTheTailOfAHugeFile) {
  TempDir dir;
  // A sparse file of 4 GiB with one line at its end: reading it whole would
  // take minutes and gigabytes.
  const std::string path = dir / "huge";
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4LL << 30), 0);
    ASSERT_EQ(::lseek(fd, 0, SEEK_END), 4LL << 30);
    ASSERT_EQ(::write(fd, "\nlast\n", 6), 6);
    ::close(fd);
  }
  std::string text;
  EXPECT_TRUE(_read_log(text, {path}).first);
  EXPECT_EQ(text, "last");
}

// An empty file fails at read; a missing file, a symlink, a FIFO and a directory each fail at
// open. Each records one error with its op, name, path and message and adds nothing to the text.
TEST(ReadLog, UnreadableFilesAreRecordedNotRead) {
  TempDir dir;
  spew(dir / "empty", "");
  spew(dir / "target", "secret\n");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0700), 0);
  const std::pair<const char*, const char*> cases[] = {
      {"empty", "read"}, {"missing", "open"}, {"link", "open"}, {"fifo", "open"}, {"dir", "open"}};
  for (const auto& [name, op] : cases) {
    std::string text;
    auto [ok, errors] = _read_log(text, {dir / name, name});
    EXPECT_FALSE(ok) << name;
    ASSERT_EQ(errors.size(), 1u) << name;
    EXPECT_EQ(errors[0].op, op) << name;
    EXPECT_EQ(errors[0].file, name);
    EXPECT_EQ(errors[0].path, dir / name);
    EXPECT_FALSE(errors[0].error.empty()) << name;
    EXPECT_EQ(text, "") << name;
  }
  // Also /dev/zero, which never ends and is never a log.
  std::string text;
  EXPECT_FALSE(_read_log(text, {"/dev/zero"}).first);

  // fetch_log_tail turns the same failure into false and a message naming the path.
  auto [ok, message] = fetch_log_tail(dir / "empty", 5);
  EXPECT_FALSE(ok);
  EXPECT_NE(message.find(dir / "empty"), std::string::npos) << message;
}

TEST(LogLinePattern, AcceptsTheProgramsLinesOnly) {
  const Regex re(log_line_pattern({"demo", "spam.d"}));
  const std::pair<const char*, bool> cases[] = {
      {"Dec 14 11:51:38 host demo[123]: ready", true},
      {"Dec  4 11:51:38 host demo: ready", true},
      {"2026-12-14T11:51:38.123456+00:00 host demo[9]: ready", true},
      {"Dec 14 11:51:38 host /usr/sbin/demo[123]: ready", true},
      {"Dec 14 11:51:38 host demo/worker[7]: ready", true},
      {"Dec 14 11:51:38 host spam.d[7]: ready", true},
      {"Dec 14 11:51:38 host systemd[1]: Starting demo.service - Demo daemon...", true},
      {"Dec 14 11:51:38 host systemd[1]: demo.service: Main process exited", true},
      {"Dec 14 11:51:38 host systemd[1]: demo@x.service: Failed", true},
      {"Dec 14 11:51:38 host spamXd[7]: the dot is literal", false},
      {"Dec 14 11:51:38 host mydemo[1]: not us", false},
      {"Dec 14 11:51:38 host demonstrate[1]: not us", false},
      {"Dec 14 11:51:38 host cron[1]: (root) CMD (demo[1]: in the message)", false},
      {"Dec 14 11:51:38 host systemd[1]: Starting mydemo.service", false},
      {"demo[1]: no time stamp", false},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(re.match(line), want) << line;
}

class LogMessages : public ::testing::Test {
 protected:
  // LOG_DIR holds the general logs. Only the mail log path's file name, mail.log, is used, and it
  // is looked for under LOG_DIR.
  void SetUp() override {
    saved_dir_ = LOG_DIR;
    saved_mail_ = MAILLOG_PATH;
    saved_apache_ = ConfigFiles::Apache::ERROR_LOG;
    LOG_DIR = dir_.path();
    MAILLOG_PATH = [] { return std::string("/var/log/mail.log"); };
    ConfigFiles::Apache::ERROR_LOG = dir_ / "apache_error.log";
    _reset_logs_to_check();
  }
  void TearDown() override {
    LOG_DIR = saved_dir_;
    MAILLOG_PATH = saved_mail_;
    ConfigFiles::Apache::ERROR_LOG = saved_apache_;
    _reset_logs_to_check();
  }
  // Builds one classic syslog line with the given tag, such as "demo[1]".
  static std::string syslog_line(const std::string& tag, const std::string& text) {
    return "Dec 14 11:51:38 host " + tag + ": " + text + "\n";
  }

  TempDir dir_;
  std::string saved_dir_;
  std::string saved_apache_;
  std::function<std::string()> saved_mail_;
};

// A mail log path ending in a slash has no file name: logs_to_check throws, while
// fetch_service_log_messages returns false and a message with the path.
TEST_F(LogMessages, LogsToCheckEndWithTheMailLogName) {
  EXPECT_EQ(logs_to_check(), (std::vector<std::string>{"syslog", "messages", "mail.log"}));
  _reset_logs_to_check();
  MAILLOG_PATH = [] { return std::string("/var/log/"); };
  EXPECT_THROW(logs_to_check(), Halyard::Exception);
  auto [ok, message] = fetch_service_log_messages("demo", "demo");
  EXPECT_FALSE(ok);
  EXPECT_NE(message.find("/var/log/"), std::string::npos) << message;
}

// Only "two" is close enough to the end of syslog to be examined; "one" and "too old" lie further
// up.
TEST_F(LogMessages, MatchingLinesOfEveryGeneralLog) {
  spew(dir_ / "syslog", syslog_line("demo[1]", "too old") + syslog_line("demo[1]", "one") +
                            syslog_line("other[2]", "noise") + lines(1, 3, "junk ") + syslog_line("demo[1]", "two"));
  spew(dir_ / "messages", syslog_line("demo[3]", "three"));
  // mail.log missing: one unreadable log does not fail the fetch.
  auto [ok, text] = fetch_service_log_messages("demo", "demo");
  EXPECT_TRUE(ok) << text;
  const std::string syslog_part = "Dec 14 11:51:38 host demo[1]: two";  // "one" is six lines up
  const std::string messages_part = "Dec 14 11:51:38 host demo[3]: three";
  // The order of the two logs in the result is not fixed, so either order passes.
  EXPECT_TRUE(text == syslog_part + "\n" + messages_part || text == messages_part + "\n" + syslog_part) << text;
}

// "exim|spamd" filters for both names at once, clamd stays out, and exim_mainlog is added
// unfiltered.
TEST_F(LogMessages, EximAndSpamdShareOneFilterAndAddTheMainLog) {
  spew(dir_ / "syslog", syslog_line("spamd[5]", "child") + syslog_line("exim[6]", "queue") +
                            syslog_line("clamd[7]", "not asked for"));
  std::string mainlog;
  for (int i = 1; i <= 70; ++i) mainlog += "2026-12-14 11:51:38 entry " + std::to_string(i) + "\n";
  spew(dir_ / "exim_mainlog", mainlog);

  auto [ok, text] = fetch_service_log_messages("exim|spamd", "exim|spamd");
  ASSERT_TRUE(ok) << text;
  EXPECT_NE(text.find("spamd[5]: child"), std::string::npos) << text;
  EXPECT_NE(text.find("exim[6]: queue"), std::string::npos) << text;
  EXPECT_EQ(text.find("clamd"), std::string::npos) << text;
  // The mail server's own log holds its lines only: the last 64 are shown.
  EXPECT_EQ(Regex(R"(entry (\d+))").search_all(text).size(), 64u) << text;
  EXPECT_TRUE(Regex(R"(entry 70\n)").match(text)) << text;
  EXPECT_TRUE(Regex(R"(entry 7(?:\n|$))").match(text)) << text;
}

// httpd accepts both the apache2 and httpd tags and adds Apache's error log.
TEST_F(LogMessages, WebServerErrorLogAndNames) {
  spew(dir_ / "syslog", syslog_line("apache2[5]", "started") + syslog_line("httpd[6]", "also"));
  spew(dir_ / "apache_error.log", "[Mon Dec 14] [core:error] AH00001: boom\n");
  auto [ok, text] = fetch_service_log_messages("httpd", "httpd");
  ASSERT_TRUE(ok) << text;
  EXPECT_NE(text.find("apache2[5]: started"), std::string::npos) << text;
  EXPECT_NE(text.find("httpd[6]: also"), std::string::npos) << text;
  EXPECT_NE(text.find("AH00001: boom"), std::string::npos) << text;
}

// When no general log can be read, the message names each one and says why, "empty" among the
// reasons.
TEST_F(LogMessages, FailuresAndEmptyAnswers) {
  spew(dir_ / "syslog", "");
  // The only existing log is empty: nothing could be read.
  auto [ok, message] = fetch_service_log_messages("demo", "demo");
  EXPECT_FALSE(ok);
  for (const char* part : {"syslog", "messages", "mail.log", "empty"})
    EXPECT_NE(message.find(part), std::string::npos) << part << ": " << message;

  // Another log that could be read makes the empty one harmless.
  spew(dir_ / "messages", syslog_line("other[1]", "x"));
  // One readable log with no matching line yields success and empty text.
  EXPECT_EQ(fetch_service_log_messages("demo", "demo"), std::make_pair(true, std::string()));

  // Names with a space, a dollar sign or a leading dash are refused as "not valid".
  for (const char* bad : {"demo|a b", "de$mo", "-H"}) {
    std::tie(ok, message) = fetch_service_log_messages(bad, "");
    EXPECT_FALSE(ok) << bad;
    EXPECT_NE(message.find("not valid"), std::string::npos) << message;
  }
  // A system logger's lines are looked for under its command.
  std::tie(ok, message) = fetch_service_log_messages("rsyslogd", "a b");
  EXPECT_FALSE(ok);
  EXPECT_EQ(fetch_service_log_messages("", ""), std::make_pair(true, std::string()));
}

// The startup log is read from STARTUP_LOG_DIR under the service name, and the unit check returns
// no properties. Each header must come before its own text.
TEST_F(LogMessages, DisplayShowsBothTextsUnderTheirHeaders) {
  const std::string saved_startup = STARTUP_LOG_DIR;
  STARTUP_LOG_DIR = dir_.path();
  SystemdUnitCheck saved_check = SYSTEMD_UNIT_CHECK;
  SYSTEMD_UNIT_CHECK = [](const std::string&) { return std::optional<std::map<std::string, std::string>>(); };
  spew(dir_ / "demo", "demo says hello\n");
  spew(dir_ / "syslog", syslog_line("demo[4]", "logged"));

  halyard_test::Sink sink;
  auto output = std::make_shared<Output>(Output::Options{.filehandle = sink.fd()});
  Display(output, "demo", nullptr).show_startup_log();
  const std::string text = sink.text();
  const size_t startup = text.find(Display::STARTUP_LOG_HEADER);
  const size_t messages = text.find(Display::LOG_MESSAGES_HEADER);
  EXPECT_NE(startup, std::string::npos) << text;
  EXPECT_LT(startup, text.find("demo says hello")) << text;
  EXPECT_NE(messages, std::string::npos) << text;
  EXPECT_LT(messages, text.find("demo[4]: logged")) << text;

  // Both globals are restored by hand; an expectation that fails does not stop the test, so this
  // still runs.
  STARTUP_LOG_DIR = saved_startup;
  SYSTEMD_UNIT_CHECK = saved_check;
}

}  // namespace
}  // namespace Halyard::Services::Log
