/*
 * Tests that PID text is accepted only as plain decimal digits from 2 up to one below the kernel's
 * PID limit. The limit is read from a file on every call, with a fixed fallback, and a PID file
 * yields its first line. A fixture points the global limit path at a temporary file holding 32768
 * and restores it afterwards.
 */
#include "Halyard/Proc/PidNumber.hpp"

#include <gtest/gtest.h>

#include "TestUtil.hpp"

using namespace Halyard::Proc;

namespace {

// Points the kernel's PID limit at a file of the test's own.
class PidLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved so TearDown can put the global path back; later tests would otherwise read a deleted
    // temporary file.
    saved_ = PID_MAX_PATH;
    PID_MAX_PATH = dir / "pid_max";
    // With a limit of 32768, the largest accepted PID is 32767, as the table below shows.
    halyard_test::spew(PID_MAX_PATH, "32768\n");
  }
  void TearDown() override { PID_MAX_PATH = saved_; }
  halyard_test::TempDir dir;

 private:
  std::string saved_;
};

}  // namespace

// The numbers a PID file or systemctl could hand over. 4294967295 and
// 4294967296 are the ones that, narrowed from a wider type, became kill(-1)
// (every process) and kill(0) (the tool's own process group).
TEST_F(PidLimit, ParsesOnlyPlainDigitsFromTwoToBelowTheLimit) {
  struct Case {
    const char* text;
    std::optional<pid_t> pid;
  } cases[] = {
      {"2", 2},
      {"1234", 1234},
      {"00042", 42},
      {"32767", 32767},
      {"32768", std::nullopt},
      {"1", std::nullopt},
      {"0", std::nullopt},
      {"4294967295", std::nullopt},
      {"4294967296", std::nullopt},
      {"4294967294", std::nullopt},
      {"2147483647", std::nullopt},
      {"2147483648", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5\n", std::nullopt},
      {"5abc", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pid(c.text), c.pid) << "\"" << c.text << "\"";
}

TEST_F(PidLimit, LimitIsReadEachTimeAndFallsBackToTheKernelMaximum) {
  EXPECT_EQ(pid_max(), 32768);
  // The raised limit takes effect on the next parse with no reset, so the limit is not cached.
  halyard_test::spew(PID_MAX_PATH, "4194304\n");
  EXPECT_EQ(parse_pid("4000000"), 4000000);
  // Empty, non-numeric, too small, negative and overlong contents all give the fallback.
  for (const char* broken : {"", "abc\n", "2\n", "-5\n", "99999999999\n"}) {
    halyard_test::spew(PID_MAX_PATH, broken);
    EXPECT_EQ(pid_max(), PID_MAX_LIMIT) << "\"" << broken << "\"";
  }
  // A missing file gives the same fallback, under which 4194303 is accepted and 4194304 refused.
  PID_MAX_PATH = dir / "missing";
  EXPECT_EQ(pid_max(), PID_MAX_LIMIT);
  EXPECT_EQ(parse_pid("4194303"), 4194303);
  EXPECT_EQ(parse_pid("4194304"), std::nullopt);
}

TEST_F(PidLimit, PidFileTextIsItsFirstLine) {
  struct Case {
    const char* text;
    std::optional<pid_t> pid;
  } cases[] = {
      {"123", 123},          {"123\n", 123},           {"123\r\n", 123},       {"123\nsecond line\n", 123},
      {"123abc\n", std::nullopt}, {"\n123\n", std::nullopt}, {" 123\n", std::nullopt}, {"", std::nullopt},
      {"4294967295\n", std::nullopt},
  };
  // Only text before the first newline counts, with a trailing carriage return dropped; a leading
  // blank or empty first line fails.
  for (const auto& c : cases) EXPECT_EQ(parse_pidfile_text(c.text), c.pid) << "\"" << c.text << "\"";
}
