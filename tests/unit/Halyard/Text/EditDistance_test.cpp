/*
 * Tests edit_distance, which counts insertions, deletions, substitutions and swaps of neighbouring
 * letters with case significant, and closest, which picks from a list the word nearest within a
 * maximum distance, taking the earlier word on a tie and nothing when none is close enough.
 */
#include "Halyard/Text/EditDistance.hpp"

#include <gtest/gtest.h>

using Halyard::Text::closest;
using Halyard::Text::edit_distance;

TEST(EditDistance, CountsInsertionsDeletionsSubstitutionsAndSwaps) {
  struct Case {
    const char* a;
    const char* b;
    size_t distance;
  } cases[] = {
      {"", "", 0},          {"", "stop", 4},        {"status", "status", 0}, {"stauts", "status", 1},
      {"stat", "status", 2}, {"top", "stop", 1},     {"pidfle", "pidfile", 1}, {"relaod", "reload", 1},
      {"ab", "ba", 1},       {"abc", "ca", 3},  // a swapped pair is not edited again (not 2)
      {"Status", "status", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    // Each pair is checked both ways, so the distance must not depend on argument order.
    EXPECT_EQ(edit_distance(c.b, c.a), c.distance) << c.b << " / " << c.a;
  }
}

TEST(EditDistance, ClosestTakesTheNearestThenTheFirst) {
  constexpr std::string_view words[] = {"status", "stop", "check"};
  EXPECT_EQ(closest("stpo", words, 2), "stop");
  EXPECT_EQ(closest("sto", words, 2), "stop");
  EXPECT_EQ(closest("stat", words, 2), "status") << "two away from both: the first";
  EXPECT_EQ(closest("xxxxx", words, 2), std::nullopt);
  EXPECT_EQ(closest("check", words, 0), "check");
}
