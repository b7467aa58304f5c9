#include "Halyard/Services/Enabled.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "TestUtil.hpp"

namespace Enabled = Halyard::Services::Enabled;
using halyard_test::spew;

class ServicesEnabled : public ::testing::Test {
 protected:
  void SetUp() override { Enabled::DISABLE_DIR = dir.path() + "/"; }
  std::string m(const std::string& name, const std::string& suffix = ".manual") { return dir / (name + suffix); }
  halyard_test::TempDir dir;
};

TEST_F(ServicesEnabled, MarkerFilesDecide) {
  EXPECT_EQ(Enabled::is_enabled(""), -1);
  EXPECT_EQ(Enabled::is_enabled("exim"), 1);
  spew(m("exim", ".admin"), "");  // the second default marker counts too
  EXPECT_EQ(Enabled::is_enabled("exim"), 0);
  spew(m("mysql"), "");
  EXPECT_EQ(Enabled::is_enabled("mysqld"), 0);  // answers for mysql
  EXPECT_EQ(Enabled::is_enabled("dnsadmin"), 1);
  EXPECT_EQ(Enabled::is_enabled("mailman"), 1);  // configuration flag unset
}

TEST_F(ServicesEnabled, SharedListsAndTouchRemove) {
  auto dns = Enabled::get_files_for_service("dns");
  ASSERT_TRUE(dns);
  EXPECT_EQ(dns, Enabled::get_files_for_service("bind"));
  EXPECT_EQ(dns, Enabled::get_files_for_service("pdns"));
  auto imap = *Enabled::get_files_for_service("imap");
  auto mail = *Enabled::get_files_for_service("mail");
  EXPECT_EQ(std::vector(imap.begin(), imap.begin() + 2), mail);

  EXPECT_TRUE(Enabled::touch_disable_file("mail"));
  EXPECT_EQ(Enabled::is_enabled("mail"), 0);
  EXPECT_TRUE(Enabled::remove_disable_files("imap"));  // removes mail's markers too
  EXPECT_EQ(Enabled::is_enabled("mail"), 1);

  EXPECT_FALSE(Enabled::get_files_for_service("mailman"));
  EXPECT_TRUE(Enabled::touch_disable_file("mailman"));  // no marker files: nothing created
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(ServicesEnabled, RemoveLeavesSymlinksAlone) {
  spew(dir / "elsewhere", "x");
  std::filesystem::create_symlink(dir / "elsewhere", m("exim"));
  EXPECT_TRUE(Enabled::remove_disable_files("exim"));
  EXPECT_TRUE(std::filesystem::is_symlink(m("exim")));
}
