#include "Halyard/PwUtils.hpp"

#include <gtest/gtest.h>

using namespace Halyard::PwUtils;

TEST(PwUtils, NormalizeToUid) {
  EXPECT_EQ(normalize_to_uid("root"), 0u);
  EXPECT_EQ(normalize_to_uid("0"), 0u);
  EXPECT_EQ(normalize_to_uid("4000000000"), 4000000000u);  // digits need no account
  EXPECT_EQ(normalize_to_uid("daemon"), normalize_to_uid("daemon"));  // cached answer is the same
  EXPECT_FALSE(normalize_to_uid(""));
  EXPECT_FALSE(normalize_to_uid("no-such-user-xyz"));
  EXPECT_FALSE(normalize_to_uid("4294967295"));   // (uid_t)-1 is no owner
  EXPECT_FALSE(normalize_to_uid("99999999999999999999"));
  EXPECT_EQ(name_of_uid(0), "root");
  EXPECT_FALSE(name_of_uid(4000000000u));
}
