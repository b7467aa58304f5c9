/*
 * Checks that `is_remote_mysql` reports true only for a `host` in the `[client]` section that
 * names a machine other than the local one. Quotes and surrounding blanks are stripped. Local
 * names (in any letter case), loopback addresses and socket paths count as local. So do a host in
 * another section, a commented-out line, an empty file or a missing file.
 */
#include "Halyard/MysqlUtils/MyCnf/Basic.hpp"

#include <gtest/gtest.h>

#include "TestUtil.hpp"

TEST(MyCnfBasic, RemoteHostTable) {
  halyard_test::TempDir dir;
  Halyard::MysqlUtils::MyCnf::Basic::MYCNF_FILE = dir / "my.cnf";
  EXPECT_FALSE(Halyard::MysqlUtils::MyCnf::Basic::is_remote_mysql());  // no file
  struct Case {
    const char* text;
    bool remote;
  } cases[] = {
      {"[client]\nhost=db.example.net\n", true},
      {"[client]\n host = \"10.0.0.5\" \n", true},
      {"[client]\nhost=localhost\n", false},
      {"[client]\nhost=LOCALHOST\n", false},
      {"[client]\nhost=127.0.0.1\n", false},
      {"[client]\nhost=::1\n", false},
      {"[client]\nhost=/var/lib/mysql/mysql.sock\n", false},
      {"[client]\nuser=root\n", false},
      {"[mysqld]\nhost=db.example.net\n", false},
      {"[client]\n# host=db.example.net\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Labels any failure with the file text of the case that produced it.
    SCOPED_TRACE(c.text);
    halyard_test::spew(dir / "my.cnf", c.text);
    EXPECT_EQ(Halyard::MysqlUtils::MyCnf::Basic::is_remote_mysql(), c.remote);
  }
}
