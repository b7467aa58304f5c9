#include "Halyard/Server/Utils.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestUtil.hpp"

namespace Utils = Halyard::Server::Utils;

namespace {

class ServerUtils : public ::testing::Test {
 protected:
  void SetUp() override { Utils::PROC_ROOT = proc_.path(); }
  void TearDown() override { Utils::PROC_ROOT = "/proc"; }
  void process(pid_t pid, const std::string& comm, pid_t ppid) {
    std::string dir = proc_ / std::to_string(pid);
    ::mkdir(dir.c_str(), 0700);
    halyard_test::spew(dir + "/stat", std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid) + " 1 1 0 -1\n");
  }
  halyard_test::TempDir proc_;
};

TEST_F(ServerUtils, FindsTheDaemonAnywhereUpTheChain) {
  process(40, "restartsrv_exim", 30);
  process(30, "sh", 20);
  process(20, "hysrvd", 1);
  process(1, "init", 0);
  EXPECT_TRUE(Utils::has_ancestor_named(40, "hysrvd"));
  EXPECT_FALSE(Utils::has_ancestor_named(40, "chkservd"));
  // The process itself does not count, only its ancestors.
  EXPECT_FALSE(Utils::has_ancestor_named(20, "hysrvd"));
}

TEST_F(ServerUtils, NamesWithParenthesesAndBrokenChains) {
  process(50, "a) (b", 51);
  process(51, "x) hysrvd (", 52);  // not the daemon, though it contains the name
  process(52, "hysrvd", 1);
  process(1, "init", 0);
  EXPECT_TRUE(Utils::has_ancestor_named(50, "hysrvd"));
  EXPECT_TRUE(Utils::has_ancestor_named(50, "x) hysrvd ("));
  process(60, "tool", 61);  // 61 has no stat file: the walk ends
  EXPECT_FALSE(Utils::has_ancestor_named(60, "hysrvd"));
  process(70, "loop", 71);
  process(71, "loop", 70);  // a cycle cannot hang the walk
  EXPECT_FALSE(Utils::has_ancestor_named(70, "hysrvd"));
}

TEST_F(ServerUtils, RealProcessTableForThisProcess) {
  // The test runner is not started by the web service daemon.
  Utils::PROC_ROOT = "/proc";
  EXPECT_FALSE(Utils::is_subprocess_of_hysrvd());
  // Our parent's name, read the way the kernel reports it, is found.
  std::string parent = halyard_test::slurp("/proc/" + std::to_string(::getppid()) + "/comm");
  if (!parent.empty() && parent.back() == '\n') parent.pop_back();
  EXPECT_TRUE(Utils::has_ancestor_named(::getpid(), parent)) << parent;
}

}  // namespace
