#include "Halyard/Chkservd/Tiny.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "Halyard/Exception.hpp"
#include "TestUtil.hpp"

namespace Tiny = Halyard::Chkservd::Tiny;
using halyard_test::slurp;
using halyard_test::spew;

class ChkservdTiny : public ::testing::Test {
 protected:
  void SetUp() override {
    Tiny::service_suspend_dir = dir / "chkservd/suspend";
    Tiny::Suspended::suspend_file = dir / "suspended";
  }
  std::string file(const std::string& s) { return dir / ("chkservd/suspend/" + s); }
  halyard_test::TempDir dir;
};

TEST_F(ChkservdTiny, DelayRulesAndFileFormat) {
  ::umask(0);
  struct Case {
    long delay;
    long expected_offset;
  } cases[] = {{0, 70}, {5, 5}, {5000, 3600}, {3600, 3600}, {-10, -10}};
  for (const auto& c : cases) {
    ::unlink(file("exim").c_str());
    ASSERT_TRUE(Tiny::suspend_service("exim", c.delay, 1000000));
    EXPECT_EQ(slurp(file("exim")), std::to_string(1000000 + c.expected_offset)) << c.delay;
  }
  EXPECT_EQ(halyard_test::file_mode(file("exim")), 0600u);
  EXPECT_EQ(halyard_test::file_mode(dir / "chkservd/suspend"), 0700u);  // parents made as well
  // No temporaries are left next to the file.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir / "chkservd/suspend")) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
  ::umask(022);
}

// An administrator suspended the monitor for an hour; a restart's stop wrote
// its own 70 s over it, and an interruption then deleted the file: the
// monitor came back within minutes. A suspension in force keeps its later
// end; one ending sooner is extended, and what it said kept to be put back;
// one that ended, or that says no time, is replaced.
TEST_F(ChkservdTiny, ASuspensionInForceKeepsItsLaterEnd) {
  constexpr time_t kNow = 1000000;
  struct Case {
    const char* what;
    std::optional<std::string> before;  // nothing: no file
    std::string after;
    bool in_force_before, written;
    std::string previous = "";
  };
  const Case cases[] = {
      {"none", std::nullopt, "1000070", false, true},
      {"an administrator's hour", "1003500", "1003500", true, false},
      {"ending just as late", "1000070", "1000070", true, false},
      {"ending sooner", "1000030\n", "1000070", true, true, "1000030\n"},
      {"ended", "999999", "1000070", false, true},
      {"ending now", "1000000", "1000070", false, true},
      {"no number", "soon", "1000070", false, true},
  };
  for (const auto& c : cases) {
    ::unlink(file("exim").c_str());
    if (c.before) {
      std::filesystem::create_directories(dir / "chkservd/suspend");
      spew(file("exim"), *c.before);
    }
    const Tiny::Suspension got = Tiny::suspend("exim", 0, kNow);
    EXPECT_TRUE(got.suspended) << c.what;
    EXPECT_EQ(got.in_force_before, c.in_force_before) << c.what;
    EXPECT_EQ(got.written, c.written) << c.what;
    EXPECT_EQ(got.previous, c.previous) << c.what;
    EXPECT_EQ(slurp(file("exim")), c.after) << c.what;
    struct stat st {};
    ASSERT_EQ(::stat(file("exim").c_str(), &st), 0);
    if (c.written) {
      EXPECT_TRUE(got.dev == st.st_dev && got.ino == st.st_ino) << c.what << ": the file written";
    }
  }
}

TEST_F(ChkservdTiny, DefaultsToTheClock) {
  time_t before = ::time(nullptr);
  ASSERT_TRUE(Tiny::suspend_service("named"));
  long long written = std::stoll(slurp(file("named")));
  EXPECT_GE(written, before + 70);
  EXPECT_LE(written, ::time(nullptr) + 70);
}

TEST_F(ChkservdTiny, SlashIsRefusedBeforeAnyPathIsFormed) {
  EXPECT_THROW(Tiny::suspend_service("../etc/x"), Halyard::Exception);
  EXPECT_THROW(Tiny::resume_service("a/b"), Halyard::Exception);
  EXPECT_THROW(Tiny::is_service_suspended(Tiny::Suspensions{{"a/b", "99999999999"}}, "a/b"), Halyard::Exception);
}

TEST_F(ChkservdTiny, IsSuspendedUsesMapThenFile) {
  ASSERT_TRUE(Tiny::suspend_service("exim", 600));
  EXPECT_FALSE(Tiny::is_service_suspended(std::nullopt, "exim"));          // absent map
  EXPECT_TRUE(Tiny::is_service_suspended(Tiny::Suspensions{}, "exim"));    // empty map: the file
  EXPECT_FALSE(Tiny::is_service_suspended(Tiny::Suspensions{}, ""));
  std::string now = std::to_string(::time(nullptr));
  EXPECT_FALSE(Tiny::is_service_suspended(Tiny::Suspensions{{"exim", now}}, "exim"));  // equal second: over
  EXPECT_TRUE(Tiny::is_service_suspended(Tiny::Suspensions{{"exim", "0"}}, "exim"));   // zero: the file
  EXPECT_FALSE(Tiny::is_service_suspended(Tiny::Suspensions{}, "httpd"));              // no file at all
}

// The end time is the file's leading number; one too large to hold is no
// end time (clamped, it suspended the service for ever), and the largest
// that fits still counts.
TEST_F(ChkservdTiny, AnEndTimeTooLargeToHoldIsNoSuspension) {
  const struct {
    const char* text;
    bool suspended;
  } cases[] = {
      {"99999999999999999999", false},
      {"9223372036854775808", false},
      {" +9223372036854775807junk", true},
      {"-99999999999999999999", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tiny::is_service_suspended(Tiny::Suspensions{{"exim", c.text}}, "exim"), c.suspended) << c.text;
  }
}

TEST_F(ChkservdTiny, ResumeAndLoad) {
  EXPECT_FALSE(Tiny::load_service_suspensions().has_value());  // missing directory
  std::filesystem::create_directories(dir / "chkservd/suspend");
  EXPECT_FALSE(Tiny::load_service_suspensions().has_value());  // empty directory: nothing, not an empty map
  spew(file(".hidden"), "1");
  EXPECT_FALSE(Tiny::load_service_suspensions().has_value());
  ASSERT_TRUE(Tiny::suspend_service("exim", 10, 100));
  ASSERT_TRUE(Tiny::suspend_service("named", 20, 100));
  auto loaded = Tiny::load_service_suspensions();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, (Tiny::Suspensions{{"exim", "110"}, {"named", "120"}}));
  EXPECT_EQ(Tiny::resume_service("exim"), 1);
  EXPECT_EQ(Tiny::resume_service("exim"), 0);
}

// Whatever is planted at a suspension file's path is no suspension, and
// reading it never waits: a FIFO without a writer held every run up in open().
TEST_F(ChkservdTiny, PlantedFifoLinkOrDirectoryIsNoSuspensionAndNeverHangs) {
  std::filesystem::create_directories(dir / "chkservd/suspend");
  spew(dir / "target", std::to_string(::time(nullptr) + 600));
  ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "target", file("link"));
  std::filesystem::create_directory(file("dir"));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGALRM, SIG_DFL);
    ::alarm(20);  // a hang ends the child by SIGALRM, which the parent reports
    int wrong = 0;
    for (const char* name : {"fifo", "link", "dir"}) {
      if (Tiny::is_service_suspended(Tiny::Suspensions{}, name)) ++wrong;
    }
    auto loaded = Tiny::load_service_suspensions();
    if (!loaded || loaded->size() != 3) ++wrong;
    else
      for (const auto& [name, content] : *loaded)
        if (content) ++wrong;
    ::_exit(wrong);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the reader hung or crashed (signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ChkservdTiny, UncreatableDirectoryGivesFalse) {
  spew(dir / "blocker", "");
  Tiny::service_suspend_dir = dir / "blocker/suspend";
  EXPECT_FALSE(Tiny::suspend_service("exim"));
}

TEST_F(ChkservdTiny, WholeMonitorMarker) {
  EXPECT_EQ(Tiny::Suspended::is_suspended(), 0);
  spew(dir / "suspended", "");
  EXPECT_EQ(Tiny::Suspended::is_suspended(), 1);
}

// The monitor reads a suspension file while a run replaces it: every read
// sees a whole number, the old one or the new one. The two numbers differ in
// length, so a torn or truncated read cannot pass for either.
TEST_F(ChkservdTiny, ReaderNeverSeesAPartialNumberWhileTheFileIsReplaced) {
  constexpr int kRounds = 1000;
  const std::string short_end = "10", long_end = "1000000000";
  ASSERT_TRUE(Tiny::write_end("exim", 10));
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    bool ok = true;
    for (int i = 0; i < kRounds; ++i) ok = Tiny::write_end("exim", i % 2 ? 10 : 1000000000) && ok;
    ::_exit(ok ? 0 : 1);
  }
  int reads = 0, status = -1;
  std::string bad;
  for (bool writing = true; (writing || reads < kRounds) && bad.empty(); ++reads) {
    writing = writing && ::waitpid(writer, &status, WNOHANG) == 0;
    auto all = Tiny::load_service_suspensions();
    const std::optional<std::string> seen = all && all->count("exim") ? all->at("exim") : std::nullopt;
    if (!seen || (*seen != short_end && *seen != long_end)) bad = seen ? "\"" + *seen + "\"" : "no file";
  }
  if (!bad.empty()) ::waitpid(writer, &status, 0);
  EXPECT_EQ(bad, "") << "after " << reads << " reads";
  EXPECT_EQ(status, 0) << "a write failed";
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir / "chkservd/suspend")) (void)e, ++entries;
  EXPECT_EQ(entries, 1) << "temporaries left behind";
}
