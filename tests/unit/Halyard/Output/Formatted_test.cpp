/*
 * Tests the line algorithm shared by formatted outputs through Plain and through Marking, a Plain
 * subclass that shows colours as tags. Each test writes to a fresh Sink and compares the exact
 * bytes. Indentation, partial and complete messages, the line-start flag, per-kind colours,
 * message sets, raw unknown kinds and the debug switch are covered.
 */
#include "Halyard/Output/Formatted.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "Halyard/Output/Formatted/Plain.hpp"
#include "Halyard/Output/TestSupport.hpp"
#include "Halyard/Output/Terminal.hpp"
#include "Halyard/Term/PendingLine.hpp"

using Halyard::Output;
using Plain = Halyard::Output::Formatted::Plain;
using halyard_test::Sink;

namespace {

// Plain layout that shows the colour each piece of text was given.
class Marking : public Plain {
 public:
  using Plain::Plain;

 protected:
  // Uncoloured text passes through unchanged, and coloured text becomes "<colour>text</>", so
  // expected strings show the colour each piece received.
  std::string _format_text(std::string_view colour, std::string_view text) const override {
    if (colour.empty()) return std::string(text);
    return "<" + std::string(colour) + ">" + std::string(text) + "</>";
  }
};

// Shorthand for the partial flag taken by out().
constexpr int P = Output::PARTIAL_MESSAGE;
constexpr int C = Output::COMPLETE_MESSAGE;

}  // namespace

// Trace of the partial case: at indent 1, "x" partial writes "\tx"; then "a\nb" continues that
// open line, so neither of its lines is indented, giving "\txa\nb\n".
TEST(OutputFormatted, LineAlgorithm) {
  struct Call {
    Output::Contents text;
    int partial;
  };
  struct Case {
    const char* name;
    unsigned indent;
    std::vector<Call> calls;
    const char* expected;
    bool at_line_start;  // _last_message_had_newline afterwards
  };
  const Case cases[] = {
      {"partial then complete continues the line", 1, {{"abc", P}, {"done", C}}, "\tabcdone\n", true},
      {"empty complete text is an indented empty line", 1, {{"", C}}, "\t\n", true},
      {"several lines after a complete message are all indented", 1, {{"x", C}, {"a\nb", C}},
       "\tx\n\ta\n\tb\n", true},
      {"several lines after a partial message are not indented", 1, {{"x", P}, {"a\nb", C}}, "\txa\nb\n", true},
      {"partial multi-line leaves its last line open despite the newline", 0, {{"a\nb\n", P}},
       "a\nb", false},
      {"next message continues after that open line", 1, {{"a\nb\n", P}, {"c", C}}, "\ta\n\tbc\n", true},
      {"partial single line ending in a newline ends the line", 1, {{"a\n", P}, {"b", C}}, "\ta\n\tb\n", true},
      {"partial single line without newline stays open", 0, {{"a", P}}, "a", false},
      {"trailing empty lines are dropped, inner ones kept", 1, {{"a\n\nb\n\n", C}}, "\ta\n\t\n\tb\n", true},
      {"a lone newline is one empty line", 0, {{"\n", C}}, "\n", true},
      {"a list of lines is joined", 0, {{std::vector<std::string>{"a", "b"}, C}}, "a\nb\n", true},
      {"a record contributes its msg", 0, {{nlohmann::json{{"msg", "m"}, {"x", 1}}, C}}, "m\n", true},
      {"a non-text value is written in its string form", 0, {{42, C}}, "42\n", true},
      {"missing text is the empty string", 0, {{nullptr, C}}, "\n", true},
  };
  // Each case gets a new object and sink, so no line state carries over between cases.
  for (const Case& c : cases) {
    Sink sink;
    Plain output({.filehandle = sink.fd()});
    for (unsigned i = 0; i < c.indent; ++i) output.increase_indent_level();
    for (const Call& call : c.calls) output.out(call.text, Output::SOURCE_LOCAL, call.partial);
    EXPECT_EQ(sink.text(), c.expected) << c.name;
    EXPECT_EQ(output.last_message_had_newline(), c.at_line_start) << c.name;
  }
}

// reset after a partial message reports true and leaves level 0 at a line start.
TEST(OutputFormatted, ResetReturnsToLevelZeroAtALineStart) {
  Sink sink;
  Plain output({.filehandle = sink.fd()});
  output.increase_indent_level();
  output.out("progress", Output::SOURCE_LOCAL, P);
  EXPECT_TRUE(output.reset());
  EXPECT_EQ(output.get_indent_level(), 0u);
  EXPECT_TRUE(output.last_message_had_newline());
}

// Two writers share a terminal: a line that another writer (the kill
// progress) left open is ended before a message starts, while the object's
// own open line is continued.
TEST(OutputFormatted, LineThatAnotherWriterLeftOpenIsEndedFirst) {
  Sink sink;
  Plain output({.filehandle = sink.fd()});
  int other = 0;
  // Registers another writer's open line on the same descriptor; its callback counts calls and
  // writes the newline that ends that line.
  Halyard::Term::PendingLine::opened(&other, sink.fd(), [&] {
    ++other;
    (void)!::write(sink.fd(), "\n", 1);
  });
  // The first message must run the other writer's callback exactly once before writing.
  output.out("Starting exim ...", nullptr, P);
  EXPECT_EQ(other, 1);
  // The object's own partial line is continued, not ended, so " done" follows on the same line.
  output.out(" done", nullptr, C);
  EXPECT_EQ(sink.text(), "\nStarting exim ... done\n");
  EXPECT_FALSE(Halyard::Term::PendingLine::pending());
}

TEST(OutputFormatted, EachKindGetsItsColour) {
  using T = Output::Terminal;
  using F = Output::Formatted;
  struct Case {
    std::function<void(Output&)> call;
    std::string expected;
  } cases[] = {
      {[](Output& o) { o.error("e"); }, "<" + std::string(T::COLOR_ERROR) + ">e</>\n"},
      {[](Output& o) { o.warning("w"); }, "<" + std::string(T::COLOR_WARN) + ">w</>\n"},
      {[](Output& o) { o.success("s"); }, "<" + std::string(T::COLOR_SUCCESS) + ">s</>\n"},
      {[](Output& o) { o.message(Output::Kind::header, "h"); }, "<" + std::string(F::HEADER_COLOR) + ">h</>\n"},
      {[](Output& o) { o.info("i", Output::SOURCE_REMOTE); }, "i\n"},
      {[](Output& o) { o.out("r", {{"host", "web1"}}); }, "<" + std::string(F::REMOTE_HOST_COLOR) + ">r</>\n"},
      {[](Output& o) { o.out("z", {{"host", "0"}}); }, "z\n"},
      {[](Output& o) { o.out("n", {{"other", "web1"}}); }, "n\n"},
  };
  for (const Case& c : cases) {
    Sink sink;
    // The source given in the options is ignored: only a host passed with the call colours the
    // text, a host of "0" counts as none, and an info message from a remote source stays
    // uncoloured.
    Marking output({.filehandle = sink.fd(), .source = {{"host", "ignored: formatted output uses the argument"}}});
    c.call(output);
    EXPECT_EQ(sink.text(), c.expected);
  }
}

TEST(OutputFormatted, DisplayMessageSetHighlightsAndIndentsTheBlock) {
  Sink sink;
  Marking output({.filehandle = sink.fd()});
  // Header in bold blue, lines starting with ERROR or warning highlighted, the inner empty line
  // dropped, and an empty line closing the set.
  output.display_message_set("Log", "line1\n\nERROR: boom\nwarning: x");
  EXPECT_EQ(sink.text(),
            "<bold blue>Log</>\n"
            "\tline1\n"
            "\t<bold red>ERROR: boom</>\n"
            "\t<bold yellow>warning: x</>\n"
            "\n");
  EXPECT_EQ(output.get_indent_level(), 0u);
}

// A kind without its own layout is written as "[kind] text" without indent and leaves the open
// partial line as it was, so the later "def" continues that line unindented. JSON fields are
// written as key=value, sorted by key.
TEST(OutputFormatted, UnknownKindsAreWrittenRawOutsideTheLineState) {
  Sink sink;
  Marking output({.filehandle = sink.fd()});
  output.increase_indent_level();
  output.out("abc", Output::SOURCE_LOCAL, P);
  output.message("audit", "a\nb");
  output.message("audit", nlohmann::json{{"user", "root"}, {"uid", 0}});
  output.out("def");
  EXPECT_EQ(sink.text(),
            "\tabc"
            "[audit] a\nb\n"
            "[audit] uid=0, user=root\n"
            "def\n");
}

TEST(OutputFormatted, DebugNeedsTheSwitch) {
  Sink sink;
  Plain output({.filehandle = sink.fd()});
  output.debug("hidden");
  // debug_switch is shared by every output, so it is set back to false before the test ends.
  Output::debug_switch = true;
  output.debug("shown");
  Output::debug_switch = false;
  EXPECT_EQ(sink.text(), "shown\n");
}
