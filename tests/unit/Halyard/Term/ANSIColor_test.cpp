/*
 * Tests ANSIColor::color, which turns a whitespace-separated list of attribute names into one SGR
 * escape with their parameters joined by ";", returns "" for an empty list, and throws a
 * ProgrammingError for any name it does not know.
 */
#include "Halyard/Term/ANSIColor.hpp"

#include <gtest/gtest.h>

#include "Halyard/Exception.hpp"

namespace ansi = Halyard::Term::ANSIColor;

TEST(TermANSIColor, AttributeNamesBecomeSgrParameters) {
  struct Case {
    const char* colour;
    const char* escape;
  } cases[] = {
      {"clear", "\x1b[0m"},          {"reset", "\x1b[0m"},
      {"bold", "\x1b[1m"},           {"dark faint", "\x1b[2;2m"},
      {"italic", "\x1b[3m"},         {"underline underscore", "\x1b[4;4m"},
      {"blink", "\x1b[5m"},          {"reverse", "\x1b[7m"},
      {"concealed", "\x1b[8m"},      {"black", "\x1b[30m"},
      {"white", "\x1b[37m"},         {"on_red", "\x1b[41m"},
      {"bright_black", "\x1b[90m"},  {"on_bright_white", "\x1b[107m"},
      {"ansi0", "\x1b[38;5;0m"},     {"on_ansi255", "\x1b[48;5;255m"},
      {"rgb000", "\x1b[38;5;16m"},   {"rgb530", "\x1b[38;5;214m"},
      {"on_rgb555", "\x1b[48;5;231m"}, {"grey0", "\x1b[38;5;232m"},
      {"on_grey23", "\x1b[48;5;255m"}, {"  bold\tred  on_blue ", "\x1b[1;31;44m"},
      {"", ""},
  };
  // Worked numbers: rgb530 is 16 + 36*5 + 6*3 + 0 = 214, and grey23 is 232 + 23 = 255, the last
  // index.
  for (const auto& c : cases) EXPECT_EQ(ansi::color(c.colour), c.escape) << c.colour;
  EXPECT_EQ(ansi::ANSI_RESET, "\x1b[0m");
}

TEST(TermANSIColor, UnknownNamesAreProgrammingErrors) {
  // Case matters ("Red"), and indices must stay in range: ansi up to 255, grey up to 23, and rgb
  // exactly three digits each up to 5.
  const char* bad[] = {"purple",    "bold purple", "Red",   "ansi256", "ansi-1", "ansi",    "grey24",
                       "rgb600",    "rgb55",       "rgb5555", "on_bold", "bright_ansi1", "on_",  "bright_on_red"};
  for (const char* colour : bad) {
    try {
      ansi::color(colour);
      ADD_FAILURE() << "accepted " << colour;
    } catch (const Halyard::Exception& e) {
      EXPECT_TRUE(e.isa("ProgrammingError")) << colour;
    }
  }
}
