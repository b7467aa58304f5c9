/*
 * Tests the Rlimit wrappers against the system calls. A resource can be named or given as its
 * decimal number, and both give the same RLIMIT constant. getrlimit returns the process's soft and
 * hard pair. A refused setrlimit throws an exception naming the call, its arguments and the errno
 * text.
 */
#include "Halyard/Sys/Rlimit.hpp"

#include <gtest/gtest.h>

#include "Halyard/Exception.hpp"

namespace SR = Halyard::Sys::Rlimit;

TEST(SysRlimit, NamesAndNumbersNameTheSameResource) {
  EXPECT_EQ(SR::resource_number("CPU"), RLIMIT_CPU);
  EXPECT_EQ(SR::resource_number("NOFILE"), RLIMIT_NOFILE);
  EXPECT_EQ(SR::resource_number("AS"), RLIMIT_AS);
  EXPECT_EQ(SR::resource_number("RTTIME"), RLIMIT_RTTIME);
  EXPECT_EQ(SR::resource_number("7"), RLIMIT_NOFILE);
  EXPECT_EQ(SR::resource_number("0"), RLIMIT_CPU);
  // Only exact upper-case names and plain decimals are accepted. "4294967303" is 2^32 + 7, so
  // cutting it to 32 bits would wrongly give 7 (NOFILE).
  for (const char* bad : {"", "nofile", "16", "99", "007", "-1", "4294967303", "AS "}) {
    EXPECT_THROW(SR::resource_number(bad), Halyard::Exception) << "resource \"" << bad << "\"";
  }
}

TEST(SysRlimit, GetReadsTheProcessLimit) {
  struct rlimit want {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &want), 0);
  auto by_name = SR::getrlimit("NOFILE");
  auto by_number = SR::getrlimit("7");
  EXPECT_EQ(by_name.first, want.rlim_cur);
  EXPECT_EQ(by_name.second, want.rlim_max);
  EXPECT_EQ(by_number, by_name);
  EXPECT_THROW(SR::getrlimit("BOGUS"), Halyard::Exception);
}

TEST(SysRlimit, SetFailureNamesTheCallTheArgumentsAndTheError) {
  auto [soft, hard] = SR::getrlimit("CORE");
  EXPECT_TRUE(SR::setrlimit("CORE", soft, hard));  // unchanged: harmless
  try {
    SR::setrlimit("CORE", 20, 10);  // soft above hard: EINVAL
    FAIL() << "no exception";
  } catch (const Halyard::Exception& e) {
    EXPECT_NE(e.get_string().find("setrlimit(CORE, 20, 10)"), std::string::npos) << e.get_string();
    EXPECT_NE(e.get_string().find(Halyard::errno_text(EINVAL)), std::string::npos) << e.get_string();
  }
  // The refused call must leave the limit exactly as it was.
  EXPECT_EQ(SR::getrlimit("CORE"), std::make_pair(soft, hard));
}
