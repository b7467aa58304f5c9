#include "Halyard/Proc/CGroup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "TestUtil.hpp"

using Halyard::Proc::CGroup::processes;

namespace {

class CGroupProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = Halyard::Proc::CGroup::ROOTS;
    // The first root lacks the groups (a hybrid layout's empty top), the
    // second holds them.
    Halyard::Proc::CGroup::ROOTS = {dir / "top", dir / "unified"};
    std::filesystem::create_directories(dir / "top");
    group("unified/system.slice/busy.service", "17\n18\n");
    group("unified/system.slice/busy.service/payload", "19\n");  // a delegated sub-group
    group("unified/system.slice/quiet.service", "");
    group("unified/system.slice/foreign.service", "0\n");  // another PID namespace's process
    std::filesystem::create_directories(dir / "unified/system.slice/linked.service");
    std::filesystem::create_symlink("/etc/hostname", dir / "unified/system.slice/linked.service/cgroup.procs");
  }
  void TearDown() override { Halyard::Proc::CGroup::ROOTS = saved; }
  void group(const std::string& rel, const std::string& procs) {
    std::filesystem::create_directories(dir / rel);
    halyard_test::spew(dir / (rel + "/cgroup.procs"), procs);
  }
  halyard_test::TempDir dir;
  std::vector<std::string> saved;
};

}  // namespace

TEST_F(CGroupProcesses, GroupsAndTheirProcesses) {
  struct Case {
    const char* group;
    std::optional<std::vector<pid_t>> want;
  } cases[] = {
      {"/system.slice/busy.service", std::vector<pid_t>{17, 18, 19}},
      {"/system.slice/quiet.service", std::vector<pid_t>{}},
      {"/system.slice/gone.service", std::vector<pid_t>{}},  // removed once empty
      {"", std::vector<pid_t>{}},                              // systemd names no group
      // Not known: a process that cannot be named, a path that leads
      // elsewhere, a file that is a link.
      {"/system.slice/foreign.service", std::nullopt},
      {"system.slice/busy.service", std::nullopt},
      {"/system.slice/../system.slice/busy.service", std::nullopt},
      {"/system.slice//busy.service", std::nullopt},
      {"/system.slice/linked.service", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(processes(c.group), c.want) << c.group;
}
