#include "Halyard/ServiceManager/Manager/Systemd.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "Halyard/Proc/CGroup.hpp"
#include "Halyard/PwUtils.hpp"
#include "Halyard/ServiceManager/Base.hpp"
#include "Halyard/ServiceManager/Manager/Initd.hpp"
#include "../FakeService.hpp"
#include "ProcTestUtil.hpp"

using namespace Halyard::ServiceManager;

namespace {

// A systemctl that answers every "show" from show.txt and records its
// arguments, one call per line, in calls.txt; "is-active" says no while the
// file "inactive" exists.
class UnitStates : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string script = sandbox.dir / "scripted-systemctl";
    halyard_test::spew(script,
                       "#!/bin/sh\n"
                       "d=$(dirname \"$0\")\n"
                       "echo \"$*\" >>\"$d/calls.txt\"\n"
                       "case \"$*\" in *is-active*) [ -f \"$d/inactive\" ] && exit 3 ;; esac\n"
                       "case \"$1\" in show) cat \"$d/show.txt\" ;; stop) [ -f \"$d/stop-hangs\" ] && exec sleep 30 ;; esac\n"
                       "exit 0\n");
    ::chmod(script.c_str(), 0755);
    Halyard::RestartSrv::Systemd::SYSTEMCTL = script;
    show("");
    // Control groups: /busy holds a process, /quiet none.
    saved_roots = Halyard::Proc::CGroup::ROOTS;
    Halyard::Proc::CGroup::ROOTS = {sandbox.dir / "cgroup"};
    std::filesystem::create_directories(sandbox.dir / "cgroup/busy");
    std::filesystem::create_directories(sandbox.dir / "cgroup/quiet");
    halyard_test::spew(sandbox.dir / "cgroup/busy/cgroup.procs", "4242\n");
    halyard_test::spew(sandbox.dir / "cgroup/quiet/cgroup.procs", "");
    svc = std::make_unique<Base>(Attributes{.is_enabled = 1, .service = "demo"});
  }
  void TearDown() override { Halyard::Proc::CGroup::ROOTS = saved_roots; }
  std::vector<std::string> saved_roots;
  void show(const std::string& text) { halyard_test::spew(sandbox.dir / "show.txt", text); }
  std::string calls() { return halyard_test::slurp(sandbox.dir / "calls.txt"); }
  halyard_test::Sandbox sandbox;
  std::unique_ptr<Base> svc;
};

}  // namespace

// Which unit states a stop must end although no process may run, and which
// end the wait after a start because nothing will come up.
TEST_F(UnitStates, StopNeededAndStartFailedByUnitState) {
  struct Case {
    const char* show;
    bool needs_stop;
    bool start_failed;
  } cases[] = {
      {"ActiveState=active\nSubState=running\nJob=\n", true, false},
      // Active, but every process has exited (RemainAfterExit=yes): nothing
      // will come up; with a process left in its group, that one is up.
      {"ActiveState=active\nSubState=exited\n", true, true},
      {"ActiveState=active\nSubState=exited\nControlGroup=/busy\n", true, false},
      {"ActiveState=activating\nSubState=auto-restart\n", true, false},  // waits to be restarted
      {"ActiveState=activating\nSubState=start\nJob=88\n", true, false},
      {"ActiveState=deactivating\nSubState=stop-sigterm\n", true, false},
      {"ActiveState=reloading\nSubState=reload\n", true, false},
      {"ActiveState=inactive\nSubState=dead\nJob=\n", false, true},
      {"ActiveState=inactive\nSubState=dead\nJob=88\n", false, false},  // a start is queued
      {"ActiveState=failed\nSubState=failed\nResult=exit-code\n", false, true},
      // At rest only with nothing left in the control group (a daemon that
      // ignored the stop, KillMode=none).
      {"ActiveState=failed\nSubState=failed\nResult=timeout\nControlGroup=/busy\n", true, true},
      {"ActiveState=inactive\nSubState=dead\nControlGroup=/busy\n", true, true},
      {"ActiveState=inactive\nSubState=dead\nControlGroup=/quiet\n", false, true},
      {"ActiveState=failed\nSubState=failed\nControlGroup=/../busy\n", true, true},  // not a clean path: unknown
      // systemctl could not answer: not known to be at rest; the wait goes on.
      {"", true, false},
  };
  Manager::Systemd ad("demo", {});
  for (const auto& c : cases) {
    show(c.show);
    EXPECT_EQ(ad.needs_stop(*svc).has_value(), c.needs_stop) << c.show;
    auto failed = ad.start_has_failed(*svc);
    EXPECT_EQ(failed.has_value(), c.start_failed) << c.show;
  }
  show("ActiveState=failed\nSubState=failed\nResult=exit-code\n");
  EXPECT_EQ(ad.start_has_failed(*svc).value_or(""), "systemd reports the unit demo.service as failed, result exit-code");
  show("ActiveState=activating\nSubState=auto-restart\n");
  EXPECT_EQ(ad.needs_stop(*svc).value_or(""), "the unit demo.service is activating (auto-restart)");
  show("ActiveState=failed\nSubState=failed\nControlGroup=/busy\n");
  EXPECT_EQ(ad.needs_stop(*svc).value_or(""),
            "the unit demo.service is failed, with processes left in its control group: PID 4242");
  show("");
  EXPECT_EQ(ad.needs_stop(*svc).value_or(""), "the state of the unit demo.service could not be read");
  show("ActiveState=active\nSubState=exited\n");
  EXPECT_EQ(ad.start_has_failed(*svc).value_or(""),
            "systemd reports the unit demo.service as active (exited) with no process left");
  // Unit names are passed after "--".
  EXPECT_NE(calls().find("-- demo.service"), std::string::npos) << calls();
}

// The unit that systemd generates from an init script stays active after the
// daemon died; only a stop resets it, and a start through the script (which
// the LSB functions hand to systemctl) does nothing until then.
TEST_F(UnitStates, GeneratedUnitOfTheInitScriptLeftActive) {
  const std::string script = "/etc/init.d/demo";
  struct Case {
    const char* show;
    bool by_systemd;
    bool held;
  } cases[] = {
      {"SourcePath=/etc/init.d/demo\nActiveState=active\nSubState=exited\n", false, true},
      {"SourcePath=/etc/init.d/demo\nActiveState=active\nSubState=running\nControlGroup=/busy\n", false, true},
      {"SourcePath=/etc/init.d/demo\n", false, true},  // its state unreadable: not known to be at rest
      {"SourcePath=/etc/init.d/demo\nActiveState=active\nSubState=exited\n", true, false},  // systemd runs us
      {"SourcePath=/etc/init.d/demo\nActiveState=inactive\nSubState=dead\n", false, false},
      {"SourcePath=/etc/init.d/demo\nActiveState=failed\nSubState=failed\n", false, false},
      {"SourcePath=/etc/init.d/other\nActiveState=active\nSubState=exited\n", false, false},
      {"ActiveState=active\nSubState=running\n", false, false},  // a unit of its own
  };
  for (const auto& c : cases) {
    Manager::Initd ad("demo", c.by_systemd);
    ad.set_init_script(script);
    show(c.show);
    EXPECT_EQ(ad.needs_stop(*svc).has_value(), c.held) << c.show << c.by_systemd;
  }
  Manager::Initd none("demo");
  none.set_init_script(std::nullopt);
  show(cases[0].show);
  EXPECT_FALSE(none.needs_stop(*svc)) << "no init script, no generated unit";
}

// An sshd unit (KillMode=process) keeps the open sessions in its control
// group after the stop: they were taken for the daemon, so the stop failed,
// the status said up with nothing listening, and a restart never came back.
// Leftovers of a stopped unit are the service only where systemd may have
// left the daemon itself, and then only when they run its program as its
// owner.
TEST_F(UnitStates, SessionsLeftInAStoppedUnitTakenForTheDaemon) {
  // The group holds this test process, which plays the leftover.
  halyard_test::spew(sandbox.dir / "inactive", "");
  std::filesystem::create_directories(sandbox.dir / "cgroup/left");
  halyard_test::spew(sandbox.dir / "cgroup/left/cgroup.procs", std::to_string(::getpid()) + "\n");
  const std::string me = Halyard::PwUtils::name_of_uid(::getuid()).value_or(std::to_string(::getuid()));
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string other = ::getuid() == 0 ? "nobody" : "root";
  struct Case {
    const char* kill_mode;
    std::optional<std::string> pid_exe;
    std::string owner;
    bool is_service;
  } cases[] = {
      {"process", std::nullopt, me, false},  // sessions of sshd, children left on purpose
      {"process", "^" + exe + "$", me, false},
      {"none", "^" + exe + "$", me, true},  // the daemon that systemd never signals
      {"none", std::nullopt, me, true},
      {"none", "^/usr/sbin/sshd$", me, false},  // another program
      {"none", "^" + exe + "$", other, false},  // another owner
      {"control-group", "^/usr/sbin/sshd$", me, true},  // survived the signal meant for all
      {"mixed", std::nullopt, other, true},
  };
  Manager::Systemd ad("demo", {});
  for (const auto& c : cases) {
    svc.reset();  // one object per service holds its lock
    svc = std::make_unique<Base>(
        Attributes{.is_enabled = 1, .pid_exe = c.pid_exe, .processowner = c.owner, .service = "demo"});
    Base& service = *svc;
    for (const char* state : {"ActiveState=inactive\nSubState=dead\n", "ActiveState=failed\nSubState=failed\n"}) {
      show(std::string(state) + "ControlGroup=/left\nKillMode=" + c.kill_mode + "\n");
      const std::string what = std::string(c.kill_mode) + " " + c.pid_exe.value_or("-") + " " + c.owner + " " + state;
      EXPECT_EQ(!ad.status_helper(service).empty(), c.is_service) << what;
      EXPECT_EQ(ad.needs_stop(service).has_value(), c.is_service) << what;
    }
  }
}

// systemctl waits for its job; a stop that never ends (TimeoutStopSec=infinity
// and a daemon that ignores TERM) must not hold the tool.
TEST_F(UnitStates, SystemctlActionWithoutADeadline) {
  halyard_test::spew(sandbox.dir / "stop-hangs", "");
  show("ActiveState=deactivating\nSubState=stop-sigterm\n");
  const double saved = Halyard::RestartSrv::Systemd::ACTION_TIMEOUT;
  Halyard::RestartSrv::Systemd::ACTION_TIMEOUT = 0.5;
  Manager::Systemd ad("demo", {});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ad.stop(*svc));
  EXPECT_FALSE(Halyard::RestartSrv::Systemd::stop_unit_quietly("demo"));
  Halyard::RestartSrv::Systemd::ACTION_TIMEOUT = saved;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));  // generous: the limit is the point
  const std::string log = halyard_test::slurp(sandbox.dir / "error_log");
  EXPECT_NE(log.find("\"systemctl stop\" of demo.service did not finish within 0.5 seconds; the unit demo.service is "
                     "deactivating (stop-sigterm)"),
            std::string::npos)
      << log;
}

// A systemctl that never answered held the tool for ever; its silence must
// not read as "not active" either, or a restart would take the service for
// stopped and start a second copy, or stop what it cannot see.
TEST_F(UnitStates, SystemctlQueryWithoutADeadline) {
  const std::string script = sandbox.dir / "hanging-systemctl";
  halyard_test::spew(script,
                     "#!/bin/sh\n"
                     "echo \"$*\" >>\"$(dirname \"$0\")/calls.txt\"\n"
                     "case \"$1\" in start|stop|restart|reload) exit 0 ;; esac\n"
                     "exec sleep 30\n");
  ::chmod(script.c_str(), 0755);
  Halyard::RestartSrv::Systemd::SYSTEMCTL = script;
  const double saved = Halyard::RestartSrv::Systemd::QUERY_TIMEOUT;
  Halyard::RestartSrv::Systemd::QUERY_TIMEOUT = 0.3;
  const auto t0 = std::chrono::steady_clock::now();
  auto timed_out = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const Halyard::Exception& e) {
      return e.isa("ProcessFailed::Timeout");
    }
    return false;
  };
  Manager::Systemd ad("demo", {{"LoadState", "loaded"}, {"ActiveState", "active"}});
  EXPECT_TRUE(timed_out([&] { (void)ad.status_helper(*svc); }));
  EXPECT_TRUE(timed_out([&] { (void)ad.needs_stop(*svc); }));
  EXPECT_TRUE(timed_out([&] { (void)Halyard::RestartSrv::Systemd::has_service_via_systemd("demo"); }));
  EXPECT_TRUE(timed_out([&] { (void)Halyard::RestartSrv::Systemd::get_pid_via_systemd("demo"); }));
  EXPECT_TRUE(timed_out([&] { (void)Halyard::RestartSrv::Systemd::get_pids_via_systemd("demo"); }));
  // The restart of a service that systemd cannot be asked about acts on nothing.
  auto adapter = std::make_unique<Manager::Systemd>("demo", UnitProperties{{"LoadState", "loaded"}});
  svc->set_service_manager(std::move(adapter));
  EXPECT_TRUE(timed_out([&] { (void)svc->restart(); }));
  Halyard::RestartSrv::Systemd::QUERY_TIMEOUT = saved;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));  // generous: the limit is the point
  const std::string made = calls();
  for (const char* action : {"start", "stop", "restart"})
    EXPECT_EQ(made.find(std::string("\n") + action + " "), std::string::npos) << made;
  EXPECT_FALSE(made.starts_with("stop ") || made.starts_with("restart ") || made.starts_with("start ")) << made;
}

// The process rules ended every process of the daemon's name, whoever ran
// it: a user's program of that name (a mail submission through the
// server's binary) was killed by a restart. Only root's and the service
// owner's processes are the service's.
TEST_F(UnitStates, DoomedRulesKilledOtherUsersProcesses) {
  halyard_test::TempDir bin;
  ::chmod(bin.path().c_str(), 0755);  // the other user runs the program from here
  const std::string program = halyard_test::unique_sleep(bin, "hydoomed");
  const std::string name = std::filesystem::path(program).filename();
  // Started by its bare name, as a daemon or a user's shell would show it.
  auto spawn_as = [&](uid_t uid) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(100);
      ::execl(program.c_str(), name.c_str(), "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  // Ended: a zombie (left for the scope's end to reap) or gone.
  auto ended = [](pid_t pid, int tries = 500) {
    for (int i = 0; i < tries; ++i) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
        return true;
      if (::kill(pid, 0) != 0) return true;  // already reaped
      ::usleep(10000);
    }
    return false;
  };
  svc.reset();  // it holds the service's run lock
  svc = std::make_unique<Base>(
      Attributes{.doomed_rules = DoomedRules{{name}, std::nullopt}, .is_enabled = 1, .service = "demo"});
  svc->set_service_manager(std::make_unique<Manager::Systemd>("demo", UnitProperties{{"SubState", "dead"}}));
  struct Case {
    const char* what;
    std::function<void()> act;
  } cases[] = {
      {"the restart's first attempt", [&] { Manager::Systemd("demo", {}).restart_attempt(*svc, 1); }},
      {"the orphans of a dead unit", [&] { svc->_terminate_orphaned_processes(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    halyard_test::Children children;
    const pid_t own = children.add(spawn_as(0));
    const pid_t users = children.add(spawn_as(65534));
    ASSERT_TRUE(halyard_test::wait_for_cmdline(own, name));
    ASSERT_TRUE(halyard_test::wait_for_cmdline(users, name));
    c.act();
    EXPECT_TRUE(ended(own));
    EXPECT_FALSE(ended(users, 1)) << "the other user's process was ended";
  }
}
