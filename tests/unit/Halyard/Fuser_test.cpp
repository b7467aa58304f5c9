/*
 * Tests Fuser, which maps file paths to the processes that hold them open by reading each
 * process's fd links under a proc directory. The first test uses a FakeProc tree built from
 * symlinks. The second uses the live system and the test's own open file.
 */
#include "Halyard/Fuser.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "FakeProc.hpp"

using namespace Halyard::Fuser;

TEST(Fuser, FixtureHoldersInTextOrder) {
  halyard_test::FakeProc proc;
  // The pids are added out of order, so any order in the results comes from Fuser.
  for (int pid : {200, 1000, 300}) proc.add({.pid = pid});
  auto fd = [&](int pid, const char* name, const char* target) {
    std::filesystem::create_directories(proc.dir() / (std::to_string(pid) + "/fd"));
    std::filesystem::create_symlink(target, proc.dir() / (std::to_string(pid) + "/fd/" + name));
  };
  fd(200, "3", "/var/lib/rpm/.rpm.lock");
  fd(1000, "4", "/var/lib/rpm/.rpm.lock");
  fd(1000, "5", "/var/lib/dpkg/lock");
  fd(1000, "6", "/var/lib/dpkg/lock");  // twice open: listed once
  fd(300, "cwd", "/var/lib/dpkg/lock");  // not a descriptor number

  // check answers only the files someone holds, each holder once. Holders come in text order of
  // their pids, which puts 1000 before 200. The link named "cwd" under fd is ignored because its
  // name is not a number.
  std::vector<std::string> files = {"/var/lib/rpm/.rpm.lock", "/var/lib/dpkg/lock", "/nobody/holds/this"};
  auto held = check(files);
  EXPECT_EQ(held.size(), 2u);
  EXPECT_EQ(held["/var/lib/rpm/.rpm.lock"], (std::vector<pid_t>{1000, 200}));
  EXPECT_EQ(held["/var/lib/dpkg/lock"], (std::vector<pid_t>{1000}));
  EXPECT_EQ(proc_has_open_files(1000, files), (std::vector<std::string>{"/var/lib/dpkg/lock", "/var/lib/rpm/.rpm.lock"}));
  // A pid with no directory in the tree holds nothing.
  EXPECT_TRUE(proc_has_open_files(4242, files).empty());
  auto all = running_processes();
  // running_processes has no order of its own, so it is sorted before the comparison.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<pid_t>{200, 300, 1000}));
}

TEST(Fuser, FindsTheCallersOwnOpenFile) {
  halyard_test::TempDir dir;
  std::string held = dir / "held", free = dir / "free";
  halyard_test::spew(free, "");
  // The descriptor stays open until check has run, so the test's own pid must appear among the
  // holders of "held". The file "free" exists but is not open, so it is left out.
  int fd = ::open(held.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto map = check({held, free});
  ::close(fd);
  ASSERT_EQ(map.count(held), 1u);
  EXPECT_NE(std::find(map[held].begin(), map[held].end(), ::getpid()), map[held].end());
  EXPECT_EQ(map.count(free), 0u);
}
