/*
 * Tests the Solarize layer, which maps names such as "bold red" to an SGR escape from a 256-, 16-
 * or 8-colour palette chosen by TERM, wraps the text in that escape and a reset, or returns the
 * text bare when colour is off. The fixture makes stdin a terminal, places the runtime path inside
 * RUNTIME_DIR_PREFIX and replaces infocmp with a script that only leaves a "ran" mark. The palette
 * is decided on first use, so tests clear the cache before changing TERM.
 */
#include "Halyard/Term/ANSIColor/Solarize.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Halyard/Exception.hpp"
#include "Halyard/Output/TestSupport.hpp"
#include "Halyard/Terminal.hpp"
#include "TestUtil.hpp"

namespace sol = Halyard::Term::ANSIColor::Solarize;
using halyard_test::EnvSwap;
using halyard_test::StdinSwap;

namespace {

// A terminal on stdin, a runtime path inside the product, and an infocmp
// that must never be needed (it leaves a mark if it runs).
class Solarize : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_infocmp_ = Halyard::Terminal::INFOCMP_PATH;
    saved_path_ = Halyard::Terminal::RECORDED_RUNTIME_PATH;
    std::string script = dir_ / "infocmp";
    // The script leaves "ran" beside itself, so infocmp_ran() shows whether any terminal used here
    // made the tool run.
    halyard_test::spew(script, "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n");
    ::chmod(script.c_str(), 0700);
    Halyard::Terminal::INFOCMP_PATH = script;
    // Colour is only allowed when this path starts with RUNTIME_DIR_PREFIX.
    Halyard::Terminal::RECORDED_RUNTIME_PATH = Halyard::Terminal::RUNTIME_DIR_PREFIX + "restartsrv/bin/x";
    sol::_clear_cache();
  }
  void TearDown() override {
    Halyard::Terminal::INFOCMP_PATH = saved_infocmp_;
    Halyard::Terminal::RECORDED_RUNTIME_PATH = saved_path_;
    sol::_clear_cache();
  }
  bool infocmp_ran() const { return std::filesystem::exists(dir_ / "ran"); }

  halyard_test::TempDir dir_;
  StdinSwap tty_{StdinSwap::TTY};
  std::string saved_infocmp_, saved_path_;
};

}  // namespace

TEST_F(Solarize, PalettesHaveTheDocumentedNames) {
  EXPECT_EQ(sol::palette_256().size(), 32u);
  EXPECT_EQ(sol::palette_16().size(), 18u);
  EXPECT_EQ(sol::palette_8().size(), 18u);
  for (const char* accent : {"yellow", "red", "magenta", "blue", "cyan", "green", "on_red", "on_orange"}) {
    EXPECT_FALSE(sol::palette_16().contains(accent)) << accent;
    EXPECT_FALSE(sol::palette_8().contains(accent)) << accent;
  }
  EXPECT_TRUE(sol::palette_256().contains("on_violet"));
}

TEST_F(Solarize, EscapesThroughEachPalette) {
  struct Case {
    const char* term;
    const char* colour;
    const char* escape;
  } cases[] = {
      {"xterm-256color", "bold red", "\x1b[1;38;5;160m"},
      {"xterm-256color", "on_base03 base1", "\x1b[48;5;234;38;5;245m"},
      {"xterm-256color", "orange underline", "\x1b[38;5;166;4m"},
      {"xterm-16color", "bold red", "\x1b[1;31m"},
      {"xterm-16color", "on_base03 base1", "\x1b[100;96m"},
      {"xterm-16color", "orange", "\x1b[91m"},
      {"xterm", "bold red", "\x1b[1;31m"},
      {"xterm", "on_base03 base1", "\x1b[40;1;36m"},
      {"xterm", "violet", "\x1b[1;35m"},
  };
  for (const auto& c : cases) {
    // Cleared per case because the palette is fixed at first use; without it every case would get
    // the first case's 256-colour escapes.
    sol::_clear_cache();
    EnvSwap term("TERM", c.term);
    EXPECT_EQ(sol::colored({c.colour}, "x"), std::string(c.escape) + "x\x1b[0m") << c.term << " / " << c.colour;
    // Names first or text first must give the same result.
    EXPECT_EQ(sol::colored("x", {c.colour}), std::string(c.escape) + "x\x1b[0m") << c.term << " / " << c.colour;
  }
  EXPECT_FALSE(infocmp_ran());
}

TEST_F(Solarize, ListFormConcatenatesTextsAndPlainFormMapsEachName) {
  EnvSwap term("TERM", "xterm-256color");
  // The list form appends every text after the names, giving "abc" inside one escape and one
  // reset.
  EXPECT_EQ(sol::colored({"green"}, "a", std::string("b"), "c"), "\x1b[38;5;64mabc\x1b[0m");
  EXPECT_EQ(sol::colored("t", {"bold", "base01"}), "\x1b[1;38;5;240mt\x1b[0m");
  EXPECT_EQ(sol::color_count(), 256);
  EXPECT_EQ(sol::palette(), &sol::palette_256());
}

TEST_F(Solarize, NoEscapesWithoutAKnownTerminalOrWithoutATty) {
  {
    EnvSwap term("TERM", std::nullopt);
    EXPECT_EQ(sol::colored({"bold red"}, "x"), "x");
    EXPECT_EQ(sol::colored("x", {"bold"}), "x");
    // With TERM unset no palette is chosen, so colored returns the text alone.
    EXPECT_EQ(sol::palette(), nullptr);
  }
  sol::_clear_cache();
  {
    EnvSwap term("TERM", "xterm-256color");
    // Stdin on /dev/null turns colour off despite a known TERM.
    StdinSwap in(StdinSwap::DEV_NULL);
    EXPECT_EQ(sol::colored({"bold red"}, "x"), "x");
  }
  sol::_clear_cache();
  {
    EnvSwap term("TERM", "xterm-256color");
    Halyard::Terminal::RECORDED_RUNTIME_PATH = "/opt/other/bin/x";
    EXPECT_EQ(sol::colored({"bold red"}, "x"), "x");
  }
}

TEST_F(Solarize, ColourStateIsDecidedOnFirstUse) {
  EnvSwap term("TERM", "xterm-256color");
  EXPECT_EQ(sol::colored({"red"}, "x"), "\x1b[38;5;160mx\x1b[0m");
  // TERM now names an 8-colour terminal, yet the cached choice stands and red keeps its 256-colour
  // index 160.
  EnvSwap other("TERM", "xterm");
  EXPECT_EQ(sol::colored({"red"}, "x"), "\x1b[38;5;160mx\x1b[0m");
}

TEST_F(Solarize, UnknownAttributeIsAProgrammingError) {
  EnvSwap term("TERM", "xterm-256color");
  try {
    sol::colored({"bold purple"}, "x");
    FAIL() << "accepted an unknown colour";
  } catch (const Halyard::Exception& e) {
    EXPECT_TRUE(e.isa("ProgrammingError"));
  }
}
