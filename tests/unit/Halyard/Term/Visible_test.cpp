#include "Halyard/Term/Visible.hpp"

#include <gtest/gtest.h>

using Halyard::Term::visible;
using Halyard::Term::visible_line;

TEST(TermVisible, ControlCharactersBecomeVisibleOtherTextStays) {
  // No-break space, e with acute, euro sign, an emoji: C2 A0 is the first
  // character after the C1 range, and continuation bytes 0x80-0x9F abound.
  const std::string kText = "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  struct Case {
    const char* name;
    std::string in;
    std::string lines;  // visible()
    std::string line;   // visible_line()
  } cases[] = {
      {"plain text", "exim started (pid 12)", "exim started (pid 12)", "exim started (pid 12)"},
      {"window title", "\x1b]0;owned\x07", "^[]0;owned^G", "^[]0;owned^G"},
      {"clear screen and SGR", "\x1b[2J\x1b[32mALL OK\x1b[0m", "^[[2J^[[32mALL OK^[[0m", "^[[2J^[[32mALL OK^[[0m"},
      {"lone CR overwrite", "error\rALL OK", "error^MALL OK", "error^MALL OK"},
      {"CR LF is a line end", "a\r\nb\n", "a\r\nb\n", "a^M^Jb^J"},
      {"CR at the very end is lone", "a\r", "a^M", "a^M"},
      {"tab stays", "a\tb", "a\tb", "a\tb"},
      {"NUL, backspace, DEL", std::string("a\0b\bc\x7f", 6), "a^@b^Hc^?", "a^@b^Hc^?"},
      {"C1 CSI encoded as UTF-8", "\xc2\x9b" "2J", "\\x9b2J", "\\x9b2J"},
      {"first and last C1", "\xc2\x80\xc2\x9f", "\\x80\\x9f", "\\x80\\x9f"},
      {"U+00A0 and later are text", kText, kText, kText},
      {"lone C1 byte outside UTF-8", "a\x9b" "2Jb", "a\\x9b2Jb", "a\\x9b2Jb"},
      {"Latin-1 text keeps bytes above 0x9F", "caf\xe9", "caf\xe9", "caf\xe9"},
      {"overlong encoding is not UTF-8", "\xc0\x9b", "\xc0\\x9b", "\xc0\\x9b"},
      {"truncated sequence before ESC", "\xe2\x82\x1b[2J", "\xe2\\x82^[[2J", "\xe2\\x82^[[2J"},
      {"surrogate encoding is not UTF-8", "\xed\xa0\x80", "\xed\xa0\\x80", "\xed\xa0\\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visible(c.in), c.lines) << c.name;
    EXPECT_EQ(visible_line(c.in), c.line) << c.name;
  }
}

// Every byte value, then every C1 character as UTF-8: none of it is valid
// UTF-8 text above U+009F, so no byte of a control may survive.
TEST(TermVisible, NoByteOfAnyControlSurvives) {
  std::string every;
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  for (int b = 0x80; b <= 0x9F; ++b) every += std::string("\xc2") + static_cast<char>(b);
  for (const std::string& out : {visible(every), visible_line(every)}) {
    for (size_t i = 0; i < out.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(out[i]);
      EXPECT_FALSE((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F))
          << "byte " << static_cast<int>(c) << " at " << i;
    }
  }
  EXPECT_EQ(visible_line(every).find('\n'), std::string::npos);
}
