/*
 * Tests ChildErrorStringifier, which decodes a raw wait status into an exit code, a signal, a
 * core-dump flag, a message and an exception kind.
 */
#include "Halyard/ChildErrorStringifier.hpp"

#include <gtest/gtest.h>

using Halyard::ChildErrorStringifier;

TEST(ChildErrorStringifier, AutopsyTable) {
  struct Case {
    int status;
    std::optional<std::string> program;
    std::optional<std::string> expected;
  } cases[] = {
      {0, "prog", std::nullopt},
      {256, "prog", "\"prog\" exited with code 1."},
      {256, std::nullopt, "The process exited with code 1."},
      {9, "prog", "\"prog\" was ended by the signal KILL (9)."},
      {139, "prog", "\"prog\" was ended by the signal SEGV (11). It dumped core."},
      {139, std::nullopt, "The process was ended by the signal SEGV (11). It dumped core."},
      {-1, "prog", "\"prog\" could not be started."},
  };
  for (const auto& c : cases) {
    ChildErrorStringifier s(c.status, c.program);
    EXPECT_EQ(s.autopsy(), c.expected) << c.status;
  }
}

TEST(ChildErrorStringifier, CodesAndNames) {
  ChildErrorStringifier ok(0);
  EXPECT_FALSE(ok.error_code());
  EXPECT_FALSE(ok.signal_code());
  EXPECT_EQ(ok.signal_name(), "");
  EXPECT_FALSE(ok.to_exception());
  EXPECT_NO_THROW(ok.die_if_error());

  ChildErrorStringifier core(139);
  EXPECT_EQ(core.error_code(), 0);
  EXPECT_EQ(core.signal_code(), 11);
  EXPECT_EQ(core.signal_name(), "SEGV");
  EXPECT_EQ(core.dumped_core(), 1);

  // 3 << 8 = 768 decodes to exit code 3, with no signal and no core dump.
  ChildErrorStringifier exit3(3 << 8, "/bin/x");
  EXPECT_EQ(exit3.error_code(), 3);
  EXPECT_EQ(exit3.signal_code(), 0);
  EXPECT_EQ(exit3.dumped_core(), 0);
}

TEST(ChildErrorStringifier, ExceptionKindFollowsSignalFirst) {
  // Status 15 is a signal (TERM), so it yields a ProcessFailed::Signal exception carrying the
  // signal code and the program name.
  auto sig = ChildErrorStringifier(15, "daemon").to_exception();
  ASSERT_TRUE(sig);
  EXPECT_TRUE(sig->isa("ProcessFailed::Signal"));
  EXPECT_EQ(sig->get("signal_code")->get<int>(), 15);
  EXPECT_EQ(sig->get_text("program"), "daemon");

  // 2 << 8 is exit code 2, so it yields the Error kind; die_if_error raises an exception that also
  // matches the parent kind ProcessFailed.
  auto code = ChildErrorStringifier(2 << 8, "daemon").to_exception();
  ASSERT_TRUE(code);
  EXPECT_TRUE(code->isa("ProcessFailed::Error"));
  EXPECT_EQ(code->get("error_code")->get<int>(), 2);

  try {
    ChildErrorStringifier(2 << 8, "daemon").die_if_error();
    FAIL() << "no exception";
  } catch (const Halyard::Exception& e) {
    EXPECT_TRUE(e.isa("ProcessFailed"));
  }
}
