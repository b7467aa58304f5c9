#include "Halyard/Sys/Setsid.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Halyard/ForkAsync.hpp"
#include "Halyard/Global.hpp"
#include "Halyard/Sys/Fd.hpp"
#include "TestUtil.hpp"

namespace Setsid = Halyard::Sys::Setsid;

namespace {
// "pid sid ppid" of the detached process, written by it.
std::string identity() {
  return std::to_string(::getpid()) + " " + std::to_string(::getsid(0)) + " " + std::to_string(::getppid());
}
}  // namespace

TEST(FullDaemonize, KeepParentWaitsAndPassesTheExitCode) {
  halyard_test::TempDir tmp;
  std::string file = tmp / "id";
  pid_t me = ::getpid();
  pid_t intermediate = Setsid::full_daemonize({.keep_parent = true});
  if (intermediate == 0) {
    // The detached process: never return into the test.
    halyard_test::spew(file, identity());
    ::_exit(3);
  }
  EXPECT_EQ(::getpid(), me);
  EXPECT_EQ(Halyard::Global::last_child_status(), 3 << 8);
  pid_t pid = 0, sid = 0;
  std::sscanf(halyard_test::slurp(file).c_str(), "%d %d", &pid, &sid);
  // A new session led by the intermediate process, which has gone: the
  // detached process can never acquire a controlling terminal.
  EXPECT_EQ(sid, intermediate);
  EXPECT_NE(sid, ::getsid(0));
  EXPECT_NE(pid, intermediate);
}

TEST(FullDaemonize, WithoutKeepParentTheCallerExitsAtOnce) {
  halyard_test::TempDir tmp;
  std::string file = tmp / "id";
  // The caller is itself a throw-away child, since it exits.
  pid_t caller = Halyard::ForkAsync::do_in_child([&] {
    if (Setsid::full_daemonize() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      halyard_test::spew(file + ".tmp", identity());
      ::rename((file + ".tmp").c_str(), file.c_str());
      ::_exit(0);
    }
    ::_exit(99);  // never reached: the caller has exited
  });
  int status = Halyard::Sys::wait_for(caller);
  EXPECT_EQ(status, 0);
  for (int i = 0; i < 100 && halyard_test::slurp(file).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pid_t pid = 0, sid = 0, ppid = 0;
  ASSERT_EQ(std::sscanf(halyard_test::slurp(file).c_str(), "%d %d %d", &pid, &sid, &ppid), 3);
  EXPECT_NE(sid, ::getsid(0));
  EXPECT_NE(sid, pid);
  EXPECT_NE(ppid, caller);
}
