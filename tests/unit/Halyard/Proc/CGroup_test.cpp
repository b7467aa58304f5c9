/*
 * Tests processes() over a temporary tree of cgroup.procs files, and tracked_group and holds over
 * /proc/PID/cgroup text. Each test swaps a path global into a temporary directory and puts the
 * saved value back when it is done.
 */
#include "Halyard/Proc/CGroup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "TestUtil.hpp"

using Halyard::Proc::CGroup::processes;

namespace {

class CGroupProcesses : public ::testing::Test {
 protected:
  // ROOTS is saved before it is replaced, and TearDown restores it so later tests use the real
  // roots.
  void SetUp() override {
    saved = Halyard::Proc::CGroup::ROOTS;
    // The first root lacks the groups (a hybrid layout's empty top), the
    // second holds them.
    Halyard::Proc::CGroup::ROOTS = {dir / "top", dir / "unified"};
    // An empty first root forces processes() to go on to the second root to find the groups.
    std::filesystem::create_directories(dir / "top");
    group("unified/system.slice/busy.service", "17\n18\n");
    group("unified/system.slice/busy.service/payload", "19\n");  // a delegated sub-group
    group("unified/system.slice/quiet.service", "");
    group("unified/system.slice/foreign.service", "0\n");  // another PID namespace's process
    std::filesystem::create_directories(dir / "unified/system.slice/linked.service");
    // cgroup.procs is a symlink to an unrelated file here; processes must answer nullopt for this
    // group.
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

// busy.service yields 17, 18 and 19: the PID in the sub-group is included after its parent's. A
// group that does not exist answers an empty list rather than nullopt.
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

// systemd adopts whatever number a forking unit's PID file names: its main
// process is the service only inside the unit's group, read from
// /proc/PID/cgroup in whatever layout the host has.
TEST(CGroupOfAProcess, TrackedGroupAndMembership) {
  using Halyard::Proc::CGroup::holds;
  using Halyard::Proc::CGroup::tracked_group;
  // In the hybrid case, the name=systemd line decides even when a 0:: line names the unit.
  // "demo.service2" is not inside "demo.service", so membership goes by whole path components, not
  // by string prefix.
  const struct {
    const char* what;
    const char* text;  // /proc/PID/cgroup
    std::optional<std::string> tracked;
    std::string group;  // the unit's ControlGroup
    std::optional<bool> in;
  } cases[] = {
      {"unified, the unit's group", "0::/system.slice/demo.service\n", "/system.slice/demo.service",
       "/system.slice/demo.service", true},
      {"unified, a sub-group", "0::/system.slice/demo.service/payload\n", "/system.slice/demo.service/payload",
       "/system.slice/demo.service", true},
      {"unified, another unit", "0::/system.slice/other.service\n", "/system.slice/other.service",
       "/system.slice/demo.service", false},
      {"unified, a unit whose name starts alike", "0::/system.slice/demo.service2\n", "/system.slice/demo.service2",
       "/system.slice/demo.service", false},
      {"hybrid: the named hierarchy decides", "12:memory:/x\n1:name=systemd:/system.slice/demo.service\n0::/\n",
       "/system.slice/demo.service", "/system.slice/demo.service", true},
      {"hybrid, another unit", "1:name=systemd:/system.slice/other.service\n0::/system.slice/demo.service\n",
       "/system.slice/other.service", "/system.slice/demo.service", false},
      {"a path with a colon", "0::/system.slice/a:b.service\n", "/system.slice/a:b.service",
       "/system.slice/a:b.service", true},
      {"no tracked group", "4:memory:/x\n", std::nullopt, "/system.slice/demo.service", std::nullopt},
      {"the root group tells nothing", "0::/\n", "/", "/", std::nullopt},
      {"no group given", "0::/system.slice/demo.service\n", "/system.slice/demo.service", "", std::nullopt},
      {"a group that leads out", "0::/system.slice/demo.service\n", "/system.slice/demo.service",
       "/system.slice/../demo.service", std::nullopt},
  };
  halyard_test::TempDir dir;
  // PROC_ROOT points at the temporary directory. The cgroup file of PID 4242 is rewritten for each
  // case, while 4343 has no directory and answers nullopt.
  const std::string saved = Halyard::Proc::CGroup::PROC_ROOT;
  Halyard::Proc::CGroup::PROC_ROOT = dir.path();
  std::filesystem::create_directories(dir / "4242");
  for (const auto& c : cases) {
    EXPECT_EQ(tracked_group(c.text), c.tracked) << c.what;
    halyard_test::spew(dir / "4242/cgroup", c.text);
    EXPECT_EQ(holds(c.group, 4242), c.in) << c.what;
  }
  EXPECT_EQ(holds("/system.slice/demo.service", 4343), std::nullopt) << "no such process";
  // Restored at the end of the body. EXPECT failures do not return early, so this line always
  // runs.
  Halyard::Proc::CGroup::PROC_ROOT = saved;
}
