/*
 * Tests Halyard::Output by pointing its filehandle at a memory-backed Sink and reading the result
 * back as one JSON object per line. The tests cover the fields of a record, how the source is
 * chosen, the debug switch, the indent level and its guards, how a line is classified for
 * highlighting, display_message_set, and converting an Output to JSON. The indent level belongs to
 * one Output object. debug_switch is set through the class, so a test that turns it on must turn
 * it off again.
 */
#include "Halyard/Output.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "Halyard/Output/TestSupport.hpp"
#include "TestUtil.hpp"

using Halyard::Output;
using halyard_test::Sink;

namespace {

// Splits everything written so far on newlines and parses each line on its own. A record that
// spans two lines, or a blank line, makes json::parse throw, and the test fails.
std::vector<nlohmann::json> records(const Sink& sink) {
  std::vector<nlohmann::json> out;
  std::istringstream in(sink.text());
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace

// One increase before the first write is why r[0] carries indent_level 1; the next three records
// are checked only field by field.
TEST(Output, RendersOneJsonRecordPerMessage) {
  Sink sink;
  Output output({.filehandle = sink.fd()});
  output.increase_indent_level();
  output.out("hello");
  output.error(std::vector<std::string>{"a", "b"}, Output::SOURCE_REMOTE, 7);
  // A JSON object passed to warning is kept as an object in contents, and the record's type is
  // "warn", not "warning".
  output.warning(nlohmann::json{{"msg", "m"}, {"extra", 1}});
  output.message("custom", "x");

  auto r = records(sink);
  ASSERT_EQ(r.size(), 4u) << sink.text();
  EXPECT_EQ(r[0], (nlohmann::json{{"indent_level", 1}, {"pid", ::getpid()}, {"type", "out"}, {"contents", "hello"},
                                  {"partial", 0}}));
  EXPECT_EQ(r[1]["type"], "error");
  EXPECT_EQ(r[1]["contents"], nlohmann::json::array({"a", "b"}));
  EXPECT_EQ(r[1]["partial"], Output::PARTIAL_MESSAGE) << "any true flag is normalised";
  EXPECT_EQ(r[1]["source"], Output::SOURCE_REMOTE);
  EXPECT_EQ(r[2]["type"], "warn");
  EXPECT_EQ(r[2]["contents"]["extra"], 1);
  EXPECT_EQ(r[3]["type"], "custom");
}

// set_source returns true when it accepts the value. SOURCE_NONE, passed here as a string, leaves
// records without a source key.
TEST(Output, SourceFallsBackToTheObjectsOwnAndIsOmittedWhenNone) {
  Sink sink;
  Output output({.filehandle = sink.fd(), .source = {{"host", "web1"}}});
  output.out("a");                                          // object's source
  output.out("b", Output::SOURCE_LOCAL);                    // 0 is a source
  EXPECT_TRUE(output.set_source(std::string(Output::SOURCE_NONE)));
  output.out("c");                                          // "" means none
  auto r = records(sink);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["source"]["host"], "web1");
  EXPECT_EQ(r[1]["source"], 0);
  EXPECT_FALSE(r[2].contains("source"));
}

// With default settings, nlohmann::json throws when it dumps a string holding invalid UTF-8 such
// as 0xff. This test still requires no exception and exactly one record that parses.
TEST(Output, BadUtf8FromADaemonStillWritesARecord) {
  Sink sink;
  Output output({.filehandle = sink.fd()});
  EXPECT_NO_THROW(output.out(std::string("bad \xff byte")));
  ASSERT_EQ(records(sink).size(), 1u);
}

// debug_switch is reset before any ASSERT runs. A failed ASSERT returns early, and this order
// keeps the switch from staying on for later tests.
TEST(Output, DebugWritesOnlyWhileTheSwitchIsOn) {
  Sink sink;
  Output output({.filehandle = sink.fd()});
  output.debug("hidden");
  EXPECT_EQ(sink.text(), "");
  Output::debug_switch = true;
  output.debug("shown");
  Output::debug_switch = false;
  auto r = records(sink);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["type"], "debug");
  EXPECT_EQ(r[0]["contents"], "shown");
}

TEST(Output, IndentLevelNeverGoesBelowZero) {
  Output output;
  EXPECT_EQ(output.get_indent_level(), 0u);
  EXPECT_EQ(output.increase_indent_level(), 1u);
  EXPECT_EQ(output.increase_indent_level(), 2u);
  EXPECT_EQ(output.decrease_indent_level(), 1u);
  EXPECT_EQ(output.decrease_indent_level(), 0u);

  // Captures descriptor 2 so the warning printed on the failed decrease can be checked;
  // err.finish() returns that text.
  halyard_test::CaptureFd err(2);
  EXPECT_EQ(output.decrease_indent_level(), std::nullopt);
  std::string warning = err.finish();
  EXPECT_EQ(output.get_indent_level(), 0u);
  EXPECT_NE(warning.find("below zero"), std::string::npos) << warning;

  output.increase_indent_level();
  output.reset_indent_level();
  EXPECT_EQ(output.get_indent_level(), 0u);
}

// Moving outer leaves one live guard, so the level drops from 1 to 0 only once. A guard that
// outlives a reset must neither warn nor push the level below zero.
TEST(Output, IndentGuardsNestAndSurviveAReset) {
  Output output;
  {
    auto outer = output.create_indent_guard();
    {
      auto inner = output.create_indent_guard();
      EXPECT_EQ(output.get_indent_level(), 2u);
    }
    EXPECT_EQ(output.get_indent_level(), 1u);
    auto moved = std::move(outer);  // only the new owner lowers the level
  }
  EXPECT_EQ(output.get_indent_level(), 0u);

  halyard_test::CaptureFd err(2);
  {
    auto guard = output.create_indent_guard();
    output.reset_indent_level();
  }
  EXPECT_EQ(err.finish(), "") << "a guard whose level was reset must not warn";
  EXPECT_EQ(output.get_indent_level(), 0u);
}

// The line classifier of output_highlighted_message and display_message_set.
TEST(Output, HighlightingClassifiesLinesByWording) {
  using K = Output::Kind;
  // Expected kinds per line. Matching is on wording, not substrings: "log-error:", "a.err:",
  // "errors: 0" and a bare "error" all stay out. A line with both a warning and an error word is
  // classed as error.
  struct Case {
    const char* line;
    K kind;
  } cases[] = {
      {"log-error: x", K::out},   {"xerr: y", K::out},         {"[ERR] x", K::error},
      {"x err: y", K::error},     {"ERROR: boom", K::error},   {"Error opening file", K::error},
      {"a.err: y", K::out},       {"* FATAL x", K::error},     {"* die now", K::error},
      {"host: bad user name", K::error}, {"[12:00] E failed", K::error}, {"errors: 0", K::out},
      {"warning: x", K::warn},    {"WARN something", K::warn}, {"[x] W slow", K::warn},
      {"warned", K::out},         {"all is well", K::out},     {"error", K::out},
      {"warn: error: both", K::error},
  };
  for (const auto& c : cases) EXPECT_EQ(Output::classify_line(c.line), c.kind) << c.line;

  Sink sink;
  Output output({.filehandle = sink.fd()});
  output.output_highlighted_message("[ERR] x");
  output.output_highlighted_message("warning: x");
  output.output_highlighted_message("fine");
  auto r = records(sink);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["type"], "error");
  EXPECT_EQ(r[1]["type"], "warn");
  EXPECT_EQ(r[2]["type"], "out");
}

// Traced example: the leading and middle blank lines produce no records. The header gets "\n"
// appended and stays at level 0, the body lines go out at level 1, and a closing "\n" record at
// level 0 shows the indent was undone.
TEST(Output, DisplayMessageSetIndentsTheBlockOnlyWhileItRuns) {
  Sink sink;
  Output output({.filehandle = sink.fd()});
  output.display_message_set("Log", "\nline1\n\nERROR: boom\n");
  auto r = records(sink);
  ASSERT_EQ(r.size(), 4u) << sink.text();
  EXPECT_EQ(r[0]["type"], "header");
  EXPECT_EQ(r[0]["contents"], "Log\n");
  EXPECT_EQ(r[0]["indent_level"], 0);
  EXPECT_EQ(r[1]["contents"], "line1");
  EXPECT_EQ(r[1]["indent_level"], 1);
  EXPECT_EQ(r[2]["type"], "error");
  EXPECT_EQ(r[3]["contents"], "\n");
  EXPECT_EQ(r[3]["indent_level"], 0);
  EXPECT_EQ(output.get_indent_level(), 0u);
}

// Assigning an Output to a json value stores the placeholder from TO_JSON() instead of the
// object's state.
TEST(Output, StandsForItselfAsAPlaceholderInsideARecord) {
  Output output;
  nlohmann::json record;
  record["output_obj"] = output;
  EXPECT_EQ(record["output_obj"], Output::TO_JSON());
}
