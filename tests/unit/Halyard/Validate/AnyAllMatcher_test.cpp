/*
 * Checks AnyAllMatcher::match against a table of JSON selections, with a predicate true only for
 * "a" and "b": the table expects a bare string or array to need every item to match, an object to
 * apply its "match" mode (all when absent), and empty, unknown or malformed selections to give
 * false.
 */
#include "Halyard/Validate/AnyAllMatcher.hpp"

#include <gtest/gtest.h>

#include <set>

using nlohmann::json;

TEST(AnyAllMatcher, Table) {
  const std::set<std::string> on{"a", "b"};
  auto pred = [&](const std::string& s) { return on.count(s) != 0; };
  struct Case {
    const char* selection;
    bool expected;
  } cases[] = {
      {R"("a")", true},
      {R"("c")", false},
      {R"(["a","b"])", true},
      {R"(["a","c"])", false},
      {R"([])", false},
      {R"({"items":["a","c"]})", false},
      {R"({"items":["a","c"],"match":"any"})", true},
      {R"({"items":["c","d"],"match":"any"})", false},
      {R"({"items":"a","match":"all"})", true},
      {R"({"items":[],"match":"any"})", false},
      {R"({"items":[],"match":"all"})", false},
      {R"({"items":["a"],"match":"most"})", false},
      {R"({"items":["a",1]})", false},
      {R"({"services":["a"]})", false},
      {R"(1)", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    // Labels any failure with the JSON text, since the loop body is the same for every row.
    SCOPED_TRACE(c.selection);
    EXPECT_EQ(Halyard::Validate::AnyAllMatcher::match(json::parse(c.selection), pred), c.expected);
  }
}
