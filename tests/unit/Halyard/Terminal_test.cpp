/*
 * Tests Halyard::Terminal: get_max_colors_for_terminal answers from names it knows, else asks
 * infocmp once per name, else reads a count from a "-NNcolor" suffix, and caches each answer;
 * it_is_safe_to_colorize needs a terminal on stdin and a recorded runtime path under
 * RUNTIME_DIR_PREFIX. The FakeInfocmp fixture swaps INFOCMP_PATH for a script that logs each run
 * and its arguments, prints chosen text and exits with a chosen code, and clears the cache around
 * every test.
 */
#include "Halyard/Terminal.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Halyard/Output/TestSupport.hpp"
#include "TestUtil.hpp"

namespace term = Halyard::Terminal;
using halyard_test::StdinSwap;
using halyard_test::TempDir;

namespace {

// Points INFOCMP_PATH at a script in a private directory that records each
// run (one line per run in "runs", its arguments in "args") and prints
// `output`, exiting with `code`.
class FakeInfocmp : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = term::INFOCMP_PATH;
    term::_clear_cache();
  }
  void TearDown() override {
    term::INFOCMP_PATH = saved_;
    term::_clear_cache();
  }
  void install(const std::string& output, int code = 0) {
    std::string script = dir_ / "infocmp";
    // The output is pasted inside printf's format string, so tests write "\\n" for a newline and
    // must avoid a stray "%" or single quote.
    halyard_test::spew(script, "#!/bin/sh\n"
                               "d=$(dirname \"$0\")\n"
                               "echo run >> \"$d/runs\"\n"
                               "printf '%s\\n' \"$@\" > \"$d/args\"\n"
                               "printf '" + output + "'\n"
                               "exit " + std::to_string(code) + "\n");
    ::chmod(script.c_str(), 0700);
    term::INFOCMP_PATH = script;
  }
  int runs() const {
    std::string text = halyard_test::slurp(dir_ / "runs");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  TempDir dir_;
  std::string saved_;
};

}  // namespace

TEST_F(FakeInfocmp, SeededTerminalsRunNoChild) {
  // The fake would answer 88, so each count below comes from names known in advance, and runs()
  // confirms no child started.
  install("max_colors#88,\\n");
  EXPECT_EQ(term::get_max_colors_for_terminal("xterm-256color"), 256);
  EXPECT_EQ(term::get_max_colors_for_terminal("xterm-24"), 256);
  EXPECT_EQ(term::get_max_colors_for_terminal("xterm-16color"), 16);
  EXPECT_EQ(term::get_max_colors_for_terminal("xterm"), 8);
  EXPECT_EQ(term::get_max_colors_for_terminal("xterm-color"), 8);
  EXPECT_EQ(term::get_max_colors_for_terminal("putty"), 8);
  EXPECT_EQ(term::get_max_colors_for_terminal(""), std::nullopt);
  EXPECT_EQ(runs(), 0);
}

TEST_F(FakeInfocmp, AskedOncePerNameWithTheNameAsOneArgument) {
  install("xterm-odd|test terminal,\\n\\tmax_colors#88,\\n");
  // The name holds spaces, a semicolon, a command substitution and a word starting with a dash;
  // the args file shows it arrived as one argument after "-L -1 --", and the absent "hacked" file
  // shows no shell interpreted it.
  const std::string name = "odd term;$(touch hacked) -x";
  EXPECT_EQ(term::get_max_colors_for_terminal(name), 88);
  EXPECT_EQ(term::get_max_colors_for_terminal(name), 88);
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(halyard_test::slurp(dir_ / "args"), "-L\n-1\n--\n" + name + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "hacked"));
}

TEST_F(FakeInfocmp, CountsAndFallbacks) {
  struct Case {
    const char* term;
    const char* infocmp_output;
    int exit_code;
    std::optional<int> colours;
  } cases[] = {
      {"plain", "max_colors#88,", 0, 88},
      {"hex", "max_colors#0x100,", 0, 256},
      {"caseless", "MAX_COLORS#12,", 0, 12},
      {"silent-52color", "", 0, 52},
      {"failed-77color", "max_colors#88,", 1, 77},
      {"failed", "max_colors#88,", 1, std::nullopt},
      {"nothing", "cols#80,", 0, std::nullopt},
  };
  // Examples: "0x100" reads as hex 256 and the key is matched without regard to case; when the
  // tool fails or prints no max_colors the count comes from a "-NNcolor" suffix, and "failed" and
  // "nothing" have none, so there is no answer.
  for (const auto& c : cases) {
    term::_clear_cache();
    install(c.infocmp_output, c.exit_code);
    EXPECT_EQ(term::get_max_colors_for_terminal(c.term), c.colours) << c.term;
  }
}

TEST_F(FakeInfocmp, MissingToolFallsBackToTheNameAndCachesUnknown) {
  term::INFOCMP_PATH = dir_ / "no-such-infocmp";
  EXPECT_EQ(term::get_max_colors_for_terminal("foo-88color"), 88);
  EXPECT_EQ(term::get_max_colors_for_terminal("dumb"), std::nullopt);
  // Installing a working tool now changes nothing: "dumb" already has a cached empty answer, and
  // runs() stays zero.
  install("max_colors#8,");
  EXPECT_EQ(term::get_max_colors_for_terminal("dumb"), std::nullopt) << "the unknown answer is cached";
  EXPECT_EQ(runs(), 0);
}

TEST_F(FakeInfocmp, NamesWithASlashNeverReachTheTool) {
  install("max_colors#88,");
  // A slash keeps the name from the tool, though a colour suffix still counts: "a/b-16color" gives
  // 16.
  EXPECT_EQ(term::get_max_colors_for_terminal("../../x"), std::nullopt);
  EXPECT_EQ(term::get_max_colors_for_terminal("a/b-16color"), 16);
  EXPECT_EQ(runs(), 0);
}

// Started with 0-2 closed, the descriptors the tool opens land there; the
// child must still get /dev/null, the pipe and /dev/null.
TEST_F(FakeInfocmp, WorksWhenStartedWithStandardDescriptorsClosed) {
  install("max_colors#88,\\n");
  std::string script = term::INFOCMP_PATH;
  // The wrapper runs the fake only when its stdin is readable and stderr writable; otherwise it
  // exits 3, and "closed-std" has no suffix to fall back on.
  halyard_test::spew(dir_ / "wrapper", "#!/bin/sh\n"
                                       "test -r /dev/stdin && test -w /dev/stderr && exec \"" + script + "\" \"$@\"\n"
                                       "exit 3\n");
  ::chmod((dir_ / "wrapper").c_str(), 0700);
  term::INFOCMP_PATH = dir_ / "wrapper";

  int saved[3];
  // F_DUPFD_CLOEXEC puts the copies at 10 or above, clear of 0-2, and keeps them out of the child.
  for (int fd = 0; fd < 3; ++fd) saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  std::optional<int> colours = term::get_max_colors_for_terminal("closed-std");
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  EXPECT_EQ(colours, 88);
  EXPECT_EQ(runs(), 1);
}

TEST(Terminal, SafeToColorizeNeedsATerminalAndTheProductRuntime) {
  const std::string saved_path = term::RECORDED_RUNTIME_PATH, saved_prefix = term::RUNTIME_DIR_PREFIX;
  struct Case {
    StdinSwap::What stdin_is;
    const char* path;
    bool safe;
  } cases[] = {
      {StdinSwap::TTY, "/usr/local/halyard/3rdparty/restartsrv/bin/restartsrv_base", true},
      {StdinSwap::DEV_NULL, "/usr/local/halyard/3rdparty/restartsrv/bin/restartsrv_base", false},
      {StdinSwap::TTY, "/opt/elsewhere/bin/restartsrv_base", false},
      {StdinSwap::TTY, "/usr/local/halyard/3rdpartyX/bin/restartsrv_base", false},
      {StdinSwap::TTY, "", false},
  };
  // With the trailing slash, a sibling directory such as "3rdpartyX" does not match.
  term::RUNTIME_DIR_PREFIX = "/usr/local/halyard/3rdparty/";
  for (const auto& c : cases) {
    term::_clear_cache();
    term::RECORDED_RUNTIME_PATH = c.path;
    StdinSwap in(c.stdin_is);
    EXPECT_EQ(term::it_is_safe_to_colorize(), c.safe) << c.path << " tty=" << (c.stdin_is == StdinSwap::TTY);
  }

  // Both facts are kept for the life of the process.
  term::_clear_cache();
  term::RECORDED_RUNTIME_PATH = cases[0].path;
  {
    StdinSwap in(StdinSwap::TTY);
    EXPECT_TRUE(term::it_is_safe_to_colorize());
  }
  // After a first true answer, neither stdin on /dev/null nor a path elsewhere changes it until
  // the cache is cleared.
  StdinSwap in(StdinSwap::DEV_NULL);
  term::RECORDED_RUNTIME_PATH = "/elsewhere";
  EXPECT_TRUE(term::it_is_safe_to_colorize());

  term::RECORDED_RUNTIME_PATH = saved_path;
  term::RUNTIME_DIR_PREFIX = saved_prefix;
  term::_clear_cache();
}

TEST(Terminal, TheBuildRecordsARuntimeInsideTheProduct) {
  EXPECT_TRUE(term::RECORDED_RUNTIME_PATH.starts_with(term::RUNTIME_DIR_PREFIX)) << term::RECORDED_RUNTIME_PATH;
}
