/*
 * Tests IOCallbackWriteLine, a handle without a file descriptor that splits written text into
 * lines. Each complete line, newline included, goes to a callback. A trailing partial line is
 * delivered once, on clear, on close or on destruction. Its Buffer writes any text still held to
 * stderr when destroyed. IO::Callback::Write passes on a slice of its input chosen by a length and
 * an offset.
 */
#include "Halyard/IOCallbackWriteLine.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "Halyard/Exception.hpp"
#include "TestUtil.hpp"

using Halyard::IOCallbackWriteLine;

TEST(IOCallbackWriteLine, DeliversCompleteLinesAndTheRestOnceAtTheEnd) {
  std::vector<std::string> got;
  {
    IOCallbackWriteLine h([&](const std::string& line) { got.push_back(line); });
    EXPECT_EQ(h.fd(), -1);
    // "a" and "b\nc" are joined before splitting, so the first line is "ab\n" and "c" waits for
    // "d\n". The empty line between "d\n" and "e" is delivered as a lone "\n".
    h.print("a", "b\nc");
    h.write("d\n\ne");
    EXPECT_EQ(got, (std::vector<std::string>{"ab\n", "cd\n", "\n"}));
  }
  // "e" was held until h went out of scope.
  EXPECT_EQ(got.back(), "e");
  EXPECT_EQ(got.size(), 4u);
}

TEST(IOCallbackWriteLine, ClearAndCloseDeliverThePartialLineOnce) {
  std::vector<std::string> got;
  IOCallbackWriteLine h([&](const std::string& line) { got.push_back(line); });
  h.printf("%d-%s", 42, "x");
  EXPECT_TRUE(h.clear());
  // The second clear finds nothing pending, succeeds and delivers no empty line.
  EXPECT_TRUE(h.clear());  // nothing left: no empty delivery
  h.print("tail");
  h.close();
  // A second close delivers nothing more, and printing after close throws.
  h.close();
  EXPECT_EQ(got, (std::vector<std::string>{"42-x", "tail"}));
  EXPECT_THROW(h.print("late"), Halyard::Exception);
}

TEST(IOCallbackWriteLine, BufferDestroyedWithTextWarnsOnStderr) {
  halyard_test::CaptureFd err(2);
  {
    IOCallbackWriteLine::Buffer b([](const std::string&) {});
    b.add("left over");
  }
  EXPECT_NE(err.finish().find("left over"), std::string::npos);
}

TEST(IOCallbackWrite, WriteSelectsSlices) {
  std::string got;
  Halyard::IO::Callback::Write h([&](std::string_view d) { got.assign(d); });
  // A negative offset counts from the end. A length past the end is cut short, so length 10 at
  // offset 4 passes "ef" and answers 2. The answer is the number of bytes passed on.
  struct Case {
    std::optional<long> length;
    long offset;
    long answer;
    std::string slice;
  } cases[] = {
      {std::nullopt, 0, 6, "abcdef"}, {2, 0, 2, "ab"}, {2, 3, 2, "de"}, {10, 4, 2, "ef"},
      {std::nullopt, -2, 2, "ef"},    {0, 6, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.write("abcdef", c.length, c.offset), c.answer) << c.offset;
    EXPECT_EQ(got, c.slice) << c.offset;
  }
  // A negative length, and an offset beyond the string in either direction, throw.
  EXPECT_THROW(h.write("abc", -1), Halyard::Exception);
  EXPECT_THROW(h.write("abc", 1, 4), Halyard::Exception);
  EXPECT_THROW(h.write("abc", 1, -4), Halyard::Exception);
}
