// The logger's files: creation modes, links, fallbacks to standard error and
// many processes appending to one log at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <vector>

#include "Halyard/Exception.hpp"
#include "Halyard/Logger/Files.hpp"
#include "Halyard/Regex.hpp"
#include "Halyard/Logger/Fixture.hpp"

using Halyard::Logger;
using halyard_test::LoggerTest;
using halyard_test::StdioRig;

namespace {

TEST_F(LoggerTest, ManyProcessesAppendingNeverTearOrMergeLines) {
  constexpr int kChildren = 20;
  constexpr int kLines = 500;
  StdioRig rig(dir_, false, false);
  // Half of the children write through the descriptor they inherit, half open
  // the log themselves.
  auto inherited = Logger::get({.open_now = true});
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto logger = c % 2 ? inherited : Logger::get({.open_now = true, .no_load_from_cache = true});
      bool ok = true;
      for (int n = 0; n < kLines; ++n) {
        size_t len = static_cast<size_t>((n * 37 + c * 101) % 4000 + 1);
        ok = logger->warn("child " + std::to_string(c) + " line " + std::to_string(n) + " len " +
                          std::to_string(len) + " " + std::string(len, static_cast<char>('a' + c))) && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = -1;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
  }
  rig.restore();

  Halyard::Regex line(R"(\A\[[^\]]+\] warn \[restartsrv_exim\] child (\d+) line (\d+) len (\d+) ([a-t]+)\z)");
  std::map<int, int> next;  // per child, the line number expected next
  std::string text = log();
  size_t start = 0, count = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    std::string one = text.substr(start, end - start);
    start = end + 1;
    ++count;
    auto m = line.search(one);
    ASSERT_TRUE(m) << "torn or merged line: " << one.substr(0, 200);
    int c = std::stoi(m->group(1));
    EXPECT_EQ(std::stoi(m->group(2)), next[c]++) << "child " << c;
    EXPECT_EQ(m->group(4), std::string(std::stoul(m->group(3)), static_cast<char>('a' + c)));
  }
  EXPECT_EQ(count, static_cast<size_t>(kChildren * kLines));
}

TEST_F(LoggerTest, LogsAreCreatedPrivateWhateverTheUmask) {
  mode_t old = ::umask(0);
  StdioRig rig(dir_, false, false);
  Logger::get()->info("one");
  EXPECT_THROW(Logger::get()->panic("two"), Halyard::Exception);
  // An existing log keeps the mode its owner gave it.
  halyard_test::spew(dir_ / "shared_log", "");
  ::chmod((dir_ / "shared_log").c_str(), 0640);
  Logger::get({.alternate_logfile = dir_ / "shared_log"})->info("three");
  rig.restore();
  ::umask(old);
  EXPECT_EQ(halyard_test::file_mode(dir_ / "error_log"), 0600u);
  EXPECT_EQ(halyard_test::file_mode(dir_ / "panic_log"), 0600u);
  EXPECT_EQ(halyard_test::file_mode(dir_ / "shared_log"), 0640u);
}

TEST_F(LoggerTest, LinksAreNotFollowed) {
  halyard_test::spew(dir_ / "target", "precious\n");
  struct Case {
    const char* what;
    const char* link_to;
    const char* untouched;  // file that must stay as it was, or not appear
  } cases[] = {
      {"link to an existing file", "target", "target"},
      {"dangling link", "nowhere", "nowhere"},
  };
  for (const auto& c : cases) {
    ::unlink((dir_ / "error_log").c_str());
    ::unlink((dir_ / "panic_log").c_str());
    ASSERT_EQ(::symlink((dir_ / c.link_to).c_str(), (dir_ / "error_log").c_str()), 0);
    ASSERT_EQ(::symlink((dir_ / c.link_to).c_str(), (dir_ / "panic_log").c_str()), 0);
    Logger::clear_singleton_stash();
    std::string err;
    bool on_stderr = false;
    {
      StdioRig rig(dir_, false, false);
      EXPECT_TRUE(Logger::get()->warn("not through the link"));
      EXPECT_THROW(Logger::get()->panic("nor this"), Halyard::Exception);
      on_stderr = Logger::get()->usingstderr();
      err = rig.err();
    }
    EXPECT_TRUE(on_stderr) << c.what;
    EXPECT_NE(err.find("warn [restartsrv_exim] not through the link\n"), std::string::npos) << c.what << err;
    EXPECT_NE(err.find("panic [restartsrv_exim] nor this\n"), std::string::npos) << c.what << err;
    if (std::string(c.untouched) == "target")
      EXPECT_EQ(halyard_test::slurp(dir_ / "target"), "precious\n") << c.what;
    else
      EXPECT_FALSE(exists(c.untouched)) << c.what;
  }
}

// Regression: a FIFO planted at the log's path made the tool wait for a
// reader for ever; the log must be a regular file, and the lines go to
// standard error instead.
TEST_F(LoggerTest, FifoOrDirectoryAtTheLogPathIsNotWaitedFor) {
  struct Case {
    const char* what;
    std::function<int(const std::string&)> plant;
  } cases[] = {
      {"FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }},
      {"directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0700); }},
  };
  for (const auto& c : cases) {
    for (const char* name : {"error_log", "panic_log"}) ::rmdir((dir_ / name).c_str()), ::unlink((dir_ / name).c_str());
    ASSERT_EQ(c.plant(dir_ / "error_log"), 0) << c.what;
    ASSERT_EQ(c.plant(dir_ / "panic_log"), 0) << c.what;
    Logger::clear_singleton_stash();
    std::string err;
    bool on_stderr = false;
    ::alarm(30);  // a wait for the FIFO's reader ends the test run instead of hanging it
    {
      StdioRig rig(dir_, false, false);
      EXPECT_TRUE(Logger::get()->warn("not into the plant"));
      EXPECT_THROW(Logger::get()->panic("nor this"), Halyard::Exception);
      on_stderr = Logger::get()->usingstderr();
      err = rig.err();
    }
    ::alarm(0);
    EXPECT_TRUE(on_stderr) << c.what;
    EXPECT_NE(err.find("warn [restartsrv_exim] not into the plant\n"), std::string::npos) << c.what << err;
  }
}

// Regression: on a full disk the log's write failed and the record, a warning
// included, was lost without a trace. A file size limit stands in for the
// full disk.
TEST_F(LoggerTest, ARecordTheLogCannotTakeGoesToStandardError) {
  // Standard error is a file here too: the limit is the log's size, far above
  // what standard error gets.
  const std::string old(65536, '-');
  halyard_test::spew(dir_ / "error_log", old);
  Logger::clear_singleton_stash();
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old_action);
  std::string err;
  {
    StdioRig rig(dir_, false, false);
    auto logger = Logger::get({.open_now = true});
    struct rlimit full = saved;
    full.rlim_cur = old.size();  // not one more byte fits in the log
    ::setrlimit(RLIMIT_FSIZE, &full);
    logger->warn("the disk is full");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    err = rig.err();
  }
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  EXPECT_EQ(log(), old);
  EXPECT_NE(err.find("] warn [restartsrv_exim] the disk is full\n"), std::string::npos) << err;
}

// Regression: when the disk filled up inside a record, the part that fitted
// stayed in the log and the next record was glued to it. A file-size limit
// that falls inside the record stands in for the full disk; it is set in a
// child (SIGXFSZ ignored, as a full disk sends no signal), so the test's own
// limit is never touched.
TEST_F(LoggerTest, ARecordCutShortByAFullDiskIsTakenBackWhole) {
  const std::string old = "[2026-12-14 15:04:10 +0000] warn [restartsrv_exim] an older record\n";
  const std::string record = "[2026-12-14 15:04:11 +0000] warn [restartsrv_exim] " + std::string(300, 'x') + "\n";
  const std::string path = dir_ / "error_log";
  // Bytes of the record the limit lets through; the whole record fits last.
  for (size_t fits : {size_t{0}, size_t{1}, size_t{40}, record.size() - 1, record.size()}) {
    halyard_test::spew(path, old);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const int fd = Halyard::LogFiles::open_append_private(path);
      struct rlimit limit {};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = old.size() + fits;
      if (fd < 0 || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
      errno = 0;
      if (Halyard::LogFiles::write_all(fd, record)) ::_exit(0);
      ::_exit(errno == EFBIG ? 1 : 2);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const bool whole = fits == record.size();
    EXPECT_EQ(status, whole ? 0 : 1 << 8) << fits;
    EXPECT_EQ(halyard_test::slurp(path), whole ? old + record : old) << fits;
  }

  // Through the logger: the log keeps only whole records, and the record
  // goes to standard error instead (a file too, so the log is made large).
  std::string older;
  for (int i = 0; i < 100; ++i) older += old;
  halyard_test::spew(path, older);
  Logger::clear_singleton_stash();
  std::string err;
  {
    StdioRig rig(dir_, false, false);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      auto logger = Logger::get({.open_now = true});
      struct rlimit limit {};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = older.size() + 40;  // inside the record, far above what standard error gets
      ::setrlimit(RLIMIT_FSIZE, &limit);
      logger->warn("the disk is full " + std::string(300, 'y'));
      ::_exit(0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    err = rig.err();
  }
  EXPECT_EQ(log(), older);
  EXPECT_NE(err.find("] warn [restartsrv_exim] the disk is full yyy"), std::string::npos) << err;
}

TEST_F(LoggerTest, WhereFileLinesGo) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    Halyard::LoggerOptions options;
    bool in_file;
    bool on_stderr;
  } cases[] = {
      {"default", [] {}, {}, true, false},
      {"log directory missing", [] { Logger::STD_LOG_FILE += ".d/missing/error_log"; }, {}, false, true},
      {"always to stderr", [] { Logger::ALWAYS_OUTPUT_TO_STDERR = true; }, {}, false, true},
      {"no files", [] {}, {.use_no_files = true}, false, false},
  };
  for (const auto& c : cases) {
    ::unlink((dir_ / "error_log").c_str());
    std::string saved = Logger::STD_LOG_FILE;
    Logger::clear_singleton_stash();
    c.setup();
    std::string err;
    {
      StdioRig rig(dir_, false, false);
      EXPECT_TRUE(Logger::get(c.options)->warn("the line")) << c.what;
      err = rig.err();
    }
    Logger::STD_LOG_FILE = saved;
    Logger::ALWAYS_OUTPUT_TO_STDERR = false;
    EXPECT_EQ(log().find("the line") != std::string::npos, c.in_file) << c.what;
    EXPECT_EQ(err.find("] warn [restartsrv_exim] the line\n") != std::string::npos, c.on_stderr) << c.what << err;
  }
}

TEST_F(LoggerTest, OpeningTheLog) {
  auto now = Logger::get({.open_now = true});
  EXPECT_TRUE(exists("error_log"));  // before any line
  EXPECT_FALSE(now->usingstderr());
  EXPECT_EQ(now->options().alternate_logfile, Logger::STD_LOG_FILE);
  int flags = ::fcntl(now->get_fh(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);

  auto lazy = Logger::get({.alternate_logfile = dir_ / "other_log"});
  EXPECT_EQ(lazy->get_fh(), -1);
  EXPECT_FALSE(exists("other_log"));
  lazy->raw("x");
  EXPECT_EQ(halyard_test::slurp(dir_ / "other_log"), "x");
}

TEST_F(LoggerTest, UnderTheWebServiceDaemonTheSharedLogIsStandardError) {
  // Fake process table: this process, whose parent is the daemon.
  const std::string proc = dir_ / "proc";
  const std::string self = proc + "/" + std::to_string(::getpid());
  ::mkdir(self.c_str(), 0700);
  ::mkdir((proc + "/77").c_str(), 0700);
  halyard_test::spew(self + "/stat", std::to_string(::getpid()) + " (restartsrv_exim) S 77 1 1\n");
  halyard_test::spew(proc + "/77/stat", "77 (hysrvd) S 1 1 1\n");
  std::string err;
  bool shared_on_stderr = false, own_on_stderr = true;
  {
    StdioRig rig(dir_, false, false);
    auto shared = Logger::get();
    shared->warn("to the daemon's log");
    shared_on_stderr = shared->usingstderr();
    auto own = Logger::get({.alternate_logfile = dir_ / "own_log"});
    own->warn("to my own log");
    own_on_stderr = own->usingstderr();
    err = rig.err();
  }
  EXPECT_TRUE(shared_on_stderr);
  EXPECT_FALSE(own_on_stderr);
  EXPECT_NE(err.find("to the daemon's log"), std::string::npos);
  EXPECT_FALSE(exists("error_log"));
  EXPECT_NE(halyard_test::slurp(dir_ / "own_log").find("to my own log"), std::string::npos);
}

TEST_F(LoggerTest, RedirectStandardErrorToTheLog) {
  mode_t old = ::umask(0);
  int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 10);
  bool ok = Logger::redirect_stderr_to_error_log();
  const char text[] = "a stray message\n";
  ssize_t written = ::write(2, text, sizeof text - 1);
  int flags = ::fcntl(2, F_GETFD);
  ::dup2(saved, 2);
  ::close(saved);
  ::umask(old);
  EXPECT_TRUE(ok);
  EXPECT_EQ(written, static_cast<ssize_t>(sizeof text - 1));
  EXPECT_FALSE(flags & FD_CLOEXEC);  // children inherit it as their standard error
  EXPECT_EQ(log(), text);
  EXPECT_EQ(halyard_test::file_mode(dir_ / "error_log"), 0600u);

  Logger::STD_LOG_FILE = dir_ / "missing/error_log";
  EXPECT_FALSE(Logger::redirect_stderr_to_error_log());
}

}  // namespace
