#include "Halyard/Time/Local.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "TestUtil.hpp"

namespace Local = Halyard::Time::Local;

namespace {

// Puts the process in a zone given as a POSIX rule, with the local-time file
// pointed into a private directory; restores everything afterwards.
class TimeLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = ::getenv("TZ")) saved_tz_ = tz;
    saved_file_ = Local::LOCALTIME_FILE;
    Local::LOCALTIME_FILE = dir_ / "localtime";
    Local::clear_cache();
  }
  void TearDown() override {
    if (saved_tz_)
      ::setenv("TZ", saved_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
    Local::LOCALTIME_FILE = saved_file_;
    Local::NOW = [] { return std::time(nullptr); };
    Local::clear_cache();
  }
  static void zone(const char* rule) {
    ::setenv("TZ", rule, 1);
    ::tzset();
    Local::clear_cache();
  }

  halyard_test::TempDir dir_;
  std::optional<std::string> saved_tz_;
  std::string saved_file_;
};

constexpr std::time_t k2026_06_15_12_00_UTC = 1781524800;

TEST_F(TimeLocal, OffsetTextAndSecondsForZonesOnBothSides) {
  struct Case {
    const char* rule;
    const char* text;
    long seconds;
  } cases[] = {
      {"XXX5:30", "-0530", -19800},  // UTC-05:30
      {"XXX-5:45", "+0545", 20700},  // UTC+05:45
      {"UTC0", "+0000", 0},
      {"XXX-14", "+1400", 50400},
      {"XXX11", "-1100", -39600},
      // Less than an hour west: the sign must survive hours of "00".
      {"XXX0:30", "-0030", -1800},
  };
  for (const auto& c : cases) {
    zone(c.rule);
    EXPECT_EQ(Local::get_server_offset_as_offset_string(), c.text) << c.rule;
    EXPECT_EQ(Local::get_server_offset_as_offset_string(k2026_06_15_12_00_UTC), c.text) << c.rule;
    EXPECT_EQ(Local::get_server_offset_in_seconds(), c.seconds) << c.rule;
  }
}

TEST(TimeLocalText, OffsetTextToSeconds) {
  struct Case {
    const char* text;
    long seconds;
  } cases[] = {
      {"-0530", -19800}, {"+0545", 20700}, {"0100", 3600}, {"-0030", -1800}, {"+0000", 0}, {"garbage", 0}, {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Local::offset_string_to_seconds(c.text), c.seconds) << c.text;
}

TEST_F(TimeLocal, DayShiftAcrossTheYearBoundary) {
  // 2026-12-31 12:00 UTC is already 2027-01-01 02:00 at UTC+14, and
  // 2027-01-01 02:00 UTC is still 2026-12-31 16:00 at UTC-10.
  constexpr std::time_t k2026_12_31_12_00_UTC = 1798718400;
  constexpr std::time_t k2027_01_01_02_00_UTC = 1798768800;
  zone("XXX-14");
  EXPECT_EQ(Local::get_server_offset_as_offset_string(k2026_12_31_12_00_UTC), "+1400");
  EXPECT_EQ(Local::localtime2timestamp(k2026_12_31_12_00_UTC), "2027-01-01 02:00:00 +1400");
  zone("XXX10");
  EXPECT_EQ(Local::get_server_offset_as_offset_string(k2027_01_01_02_00_UTC), "-1000");
  EXPECT_EQ(Local::localtime2timestamp(k2027_01_01_02_00_UTC), "2026-12-31 16:00:00 -1000");
  // Leap year: day 366 against day 1.
  constexpr std::time_t k2028_12_31_23_30_UTC = 1861918200;
  zone("XXX-5:45");
  EXPECT_EQ(Local::get_server_offset_as_offset_string(k2028_12_31_23_30_UTC), "+0545");
}

TEST_F(TimeLocal, TimestampFormatAndDelimiter) {
  zone("XXX5:30");
  constexpr std::time_t t = k2026_06_15_12_00_UTC + 7;
  EXPECT_EQ(Local::localtime2timestamp(t), "2026-06-15 06:30:07 -0530");
  EXPECT_EQ(Local::localtime2timestamp(t, "T"), "2026-06-15T06:30:07 -0530");
  // The cache is keyed by the delimiter too.
  EXPECT_EQ(Local::localtime2timestamp(t), "2026-06-15 06:30:07 -0530");
  Local::NOW = [] { return k2026_06_15_12_00_UTC; };
  EXPECT_EQ(Local::localtime2timestamp(), "2026-06-15 06:30:00 -0530");
}

TEST_F(TimeLocal, TimestampCarriesTheOffsetInForceAtThatMoment) {
  // US Eastern rules: summer time from the second Sunday of March.
  zone("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(Local::localtime2timestamp(1768478400), "2026-01-15 07:00:00 -0500");
  EXPECT_EQ(Local::localtime2timestamp(k2026_06_15_12_00_UTC), "2026-06-15 08:00:00 -0400");
}

TEST_F(TimeLocal, ClockTickDuringBreakDownIsRetried) {
  // 2026-03-08 07:00:00 UTC: clocks go forward in the US Eastern zone. The
  // first reading is the last second of winter time; by the time the
  // break-down is done the clock shows summer time, so the answer must come
  // from a second reading.
  constexpr std::time_t switch_at = 1772953200;
  zone("EST5EDT,M3.2.0,M11.1.0");
  std::vector<std::time_t> readings{switch_at - 1, switch_at, switch_at, switch_at};
  size_t calls = 0;
  Local::NOW = [&] { return readings[std::min(calls++, readings.size() - 1)]; };
  EXPECT_EQ(Local::get_server_offset_as_offset_string(), "-0400");
  EXPECT_GE(calls, 3u);
  EXPECT_EQ(Local::get_server_offset_as_offset_string(switch_at - 1), "-0500");
}

TEST_F(TimeLocal, ChangeOfTheLocalTimeLinkEmptiesTheCaches) {
  const std::string link = Local::LOCALTIME_FILE;
  ASSERT_EQ(::symlink("zones/A", link.c_str()), 0);
  zone("XXX5:30");
  constexpr std::time_t t = k2026_06_15_12_00_UTC;
  EXPECT_EQ(Local::get_server_offset_as_offset_string(), "-0530");
  EXPECT_EQ(Local::get_server_offset_in_seconds(), -19800);
  EXPECT_EQ(Local::localtime2timestamp(t), "2026-06-15 06:30:00 -0530");

  // A new zone without a change of the link: the cached answers stand.
  ::setenv("TZ", "XXX-5:45", 1);
  ::tzset();
  EXPECT_EQ(Local::get_server_offset_as_offset_string(), "-0530");
  EXPECT_EQ(Local::get_server_offset_in_seconds(), -19800);
  EXPECT_EQ(Local::localtime2timestamp(t), "2026-06-15 06:30:00 -0530");

  // The link now points elsewhere: everything is computed again.
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink("zones/B", link.c_str()), 0);
  EXPECT_EQ(Local::get_server_offset_as_offset_string(), "+0545");
  EXPECT_EQ(Local::get_server_offset_in_seconds(), 20700);
  EXPECT_EQ(Local::localtime2timestamp(t), "2026-06-15 17:45:00 +0545");
}

TEST_F(TimeLocal, ChangeOfAPlainLocalTimeFileIsSeenByItsModificationTime) {
  const std::string file = Local::LOCALTIME_FILE;
  halyard_test::spew(file, "zone data");
  struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
  zone("XXX5:30");
  EXPECT_EQ(Local::get_server_offset_as_offset_string(), "-0530");
  ::setenv("TZ", "XXX-5:45", 1);
  ::tzset();
  EXPECT_EQ(Local::get_server_offset_as_offset_string(), "-0530");
  struct timespec new_times[2] = {{2000, 0}, {2000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), new_times, 0), 0);
  EXPECT_EQ(Local::get_server_offset_as_offset_string(), "+0545");
}

}  // namespace

// The TERM handler stamps its log line without the C library's zone code:
// the same text as the logger's, across day, month, leap-day and year
// boundaries and on both sides of UTC.
TEST_F(TimeLocal, HandlerStampMatchesTheLoggersStamp) {
  const char* zones[] = {"UTC0", "XXX5:30", "XXX-5:45", "XXX-14", "XXX11"};
  const std::time_t times[] = {
      0,                       // 1970-01-01
      k2026_06_15_12_00_UTC,   //
      951782400 - 1,           // 2000-02-28 23:59:59 UTC
      951868800,               // 2000-03-01 00:00:00 UTC (after a leap day)
      1704067199,              // 2023-12-31 23:59:59 UTC
      4102444800,              // 2100-01-01 (no leap day in 2100)
  };
  for (const char* rule : zones) {
    zone(rule);
    for (std::time_t t : times) {
      char out[Local::STAMP_MAX];
      const size_t n = Local::format_timestamp(out, t, Local::offset_string_to_seconds(
                                                           Local::get_server_offset_as_offset_string(t)),
                                               Local::get_server_offset_as_offset_string(t));
      EXPECT_EQ(std::string(out, n), Local::localtime2timestamp(t)) << rule << " at " << t;
    }
  }
}
