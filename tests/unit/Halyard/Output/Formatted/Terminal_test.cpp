#include "Halyard/Output/Formatted/Terminal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Halyard/Output/TestSupport.hpp"
#include "Halyard/Term/ANSIColor/Solarize.hpp"
#include "Halyard/Terminal.hpp"
#include "TestUtil.hpp"

using Halyard::Output;
using TerminalOutput = Halyard::Output::Formatted::Terminal;
using halyard_test::EnvSwap;
using halyard_test::Sink;
using halyard_test::StdinSwap;

namespace {

// Everything in place for colour: a 256-colour TERM, a terminal on stdin,
// a runtime path inside the product, an empty product_dir, no NO_COLOR, and
// the sink taken for a terminal.
class TerminalOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_dir_ = TerminalOutput::product_dir;
    saved_path_ = Halyard::Terminal::RECORDED_RUNTIME_PATH;
    TerminalOutput::product_dir = dir_.path();
    Halyard::Terminal::RECORDED_RUNTIME_PATH = Halyard::Terminal::RUNTIME_DIR_PREFIX + "restartsrv/bin/x";
    saved_is_terminal_ = TerminalOutput::is_terminal;
    TerminalOutput::is_terminal = [](int) { return true; };
    clear();
  }
  void TearDown() override {
    TerminalOutput::is_terminal = saved_is_terminal_;
    TerminalOutput::product_dir = saved_dir_;
    Halyard::Terminal::RECORDED_RUNTIME_PATH = saved_path_;
    clear();
  }
  static void clear() {
    TerminalOutput::_clear_cache();
    Halyard::Term::ANSIColor::Solarize::_clear_cache();
  }
  std::string render() {
    Sink sink;
    TerminalOutput output({.filehandle = sink.fd()});
    output.increase_indent_level();
    output.error("a\nb");
    output.out("plain");
    output.out("far", {{"host", "web1"}});
    return sink.text();
  }

  halyard_test::TempDir dir_;
  std::string saved_dir_, saved_path_;
  bool (*saved_is_terminal_)(int) = nullptr;
  EnvSwap no_color_{"NO_COLOR", std::nullopt};  // the runner's own setting would turn colour off
};

}  // namespace

TEST_F(TerminalOutputTest, EveryColouredLineCarriesItsOwnReset) {
  EnvSwap term("TERM", "xterm-256color");
  StdinSwap in(StdinSwap::TTY);
  EXPECT_EQ(render(),
            "\t\x1b[1;38;5;160ma\x1b[0m\n"
            "\t\x1b[1;38;5;160mb\x1b[0m\n"
            "\tplain\n"
            "\t\x1b[38;5;37mfar\x1b[0m\n");
}

TEST_F(TerminalOutputTest, NoEscapeAtAllWithoutColourSupport) {
  const std::string plain = "\ta\n\tb\n\tplain\n\tfar\n";
  {
    EnvSwap term("TERM", std::nullopt);
    StdinSwap in(StdinSwap::TTY);
    EXPECT_EQ(render(), plain) << "TERM unset";
  }
  clear();
  {
    EnvSwap term("TERM", "xterm-256color");
    StdinSwap in(StdinSwap::DEV_NULL);
    EXPECT_EQ(render(), plain) << "stdin is not a terminal";
  }
}

// Colour was decided by standard input alone: at a terminal, "restartsrv_X >
// out.txt" wrote colour sequences into the file. Each output object colours
// only what it writes to a terminal; the real test is asked here.
TEST_F(TerminalOutputTest, NoColourIntoAFileOrPipe) {
  EnvSwap term("TERM", "xterm-256color");
  StdinSwap in(StdinSwap::TTY);
  TerminalOutput::is_terminal = [](int fd) { return ::isatty(fd) == 1; };
  EXPECT_EQ(render(), "\ta\n\tb\n\tplain\n\tfar\n");
}

TEST_F(TerminalOutputTest, EitherMarkerFileTurnsColourOff) {
  EnvSwap term("TERM", "xterm-256color");
  StdinSwap in(StdinSwap::TTY);
  for (const std::string& marker : TerminalOutput::COLOR_DISABLE_MARKERS) {
    clear();
    halyard_test::spew(dir_ / marker, "");
    EXPECT_EQ(render(), "\ta\n\tb\n\tplain\n\tfar\n") << marker;
    ::unlink((dir_ / marker).c_str());
  }
  clear();
  ::symlink("/nonexistent", (dir_ / TerminalOutput::COLOR_DISABLE_MARKERS[0]).c_str());
  EXPECT_TRUE(TerminalOutput::colors_disabled()) << "a dangling link is still a marker";
}

TEST_F(TerminalOutputTest, MarkerDecisionIsKeptUntilCleared) {
  EXPECT_FALSE(TerminalOutput::colors_disabled());
  halyard_test::spew(dir_ / TerminalOutput::COLOR_DISABLE_MARKERS[1], "");
  EXPECT_FALSE(TerminalOutput::colors_disabled());
  TerminalOutput::_clear_cache();
  EXPECT_TRUE(TerminalOutput::colors_disabled());
}

// NO_COLOR, the convention every program honours, was ignored: only the
// marker files turned colour off. An empty value counts as unset.
TEST_F(TerminalOutputTest, NonEmptyNoColorTurnsColourOff) {
  EnvSwap term("TERM", "xterm-256color");
  StdinSwap in(StdinSwap::TTY);
  const std::string plain = "\ta\n\tb\n\tplain\n\tfar\n";
  struct Case {
    std::optional<std::string> value;
    bool coloured;
  } cases[] = {{"1", false}, {"0", false}, {"yes please", false}, {"", true}, {std::nullopt, true}};
  for (const auto& c : cases) {
    EnvSwap no_color("NO_COLOR", c.value);
    clear();
    const std::string shown = c.value ? "\"" + *c.value + "\"" : "unset";
    if (c.coloured) {
      EXPECT_NE(render(), plain) << "NO_COLOR " << shown;
    } else {
      EXPECT_EQ(render(), plain) << "NO_COLOR " << shown;
    }
  }
}
