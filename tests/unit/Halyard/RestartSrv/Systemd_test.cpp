#include "Halyard/RestartSrv/Systemd.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "Halyard/Exception.hpp"

#include "TestUtil.hpp"

using namespace Halyard::RestartSrv::Systemd;

namespace {

// A systemctl that answers from canned files: show -> show.txt (or
// mainpid.txt for "-p MainPID" alone), status -> status.txt.
class FakeSystemctl : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string script = dir / "systemctl";
    halyard_test::spew(script,
                       "#!/bin/sh\n"
                       "d=$(dirname \"$0\")\n"
                       "echo \"$*\" >>\"$d/calls.txt\"\n"
                       "case \"$1\" in\n"
                       "  show) if [ \"$3\" = MainPID ] && [ $# -eq 5 ]; then cat \"$d/mainpid.txt\"; exit $(cat \"$d/mainpid.rc\"); fi\n"
                       "        cat \"$d/show.txt\" ;;\n"
                       "  status) cat \"$d/status.txt\" ;;\n"
                       "esac\n");
    ::chmod(script.c_str(), 0755);
    SYSTEMCTL = script;
    put("mainpid.txt", "MainPID=0\n");
    put("mainpid.rc", "0");
    put("show.txt", "");
    put("status.txt", "");
  }
  void put(const std::string& name, const std::string& text) { halyard_test::spew(dir / name, text); }
  halyard_test::TempDir dir;
};

}  // namespace

TEST_F(FakeSystemctl, UnitNames) {
  EXPECT_EQ(unit_name("exim"), "exim.service");
  EXPECT_EQ(unit_name("exim.service"), "exim.service");
  EXPECT_EQ(unit_name(".service"), ".service.service");  // too short to carry the suffix
}

TEST_F(FakeSystemctl, PropertyQueryCutsAtTheSecondEqualsAndDropsBadKeys) {
  put("show.txt",
      "LoadState=loaded\nExecStart=a=b=c\nbad key=x\n=novalue\nMainPID=\nFragmentPath=/etc/systemd/system/x.service\n");
  UnitProperties p = get_service_info_via_systemd("x");
  EXPECT_EQ(p, (UnitProperties{{"LoadState", "loaded"},
                               {"ExecStart", "a"},
                               {"FragmentPath", "/etc/systemd/system/x.service"}}));
}

TEST_F(FakeSystemctl, UnitPresence) {
  struct Case {
    const char* show;
    bool present;
  } cases[] = {
      {"LoadState=not-found\n", false},
      {"LoadState=loaded\nFragmentPath=/dev/null\n", true},  // masked
      {"LoadState=loaded\nFragmentPath=/run/systemd/generator.late/x.service\n", false},
      {"LoadState=loaded\nFragmentPath=/lib/systemd/system/x.service\n", true},
      // Locally installed and runtime units are systemd's own places too.
      {"LoadState=loaded\nFragmentPath=/usr/local/lib/systemd/system/x.service\n", true},
      {"LoadState=loaded\nFragmentPath=/run/systemd/system/x.service\n", true},
      {"LoadState=loaded\nFragmentPath=/run/systemd/generator/x.service\n", false},
      {"LoadState=loaded\nFragmentPath=/opt/x/x.service\n", false},
      {"", true},  // nothing printed: an empty but present map
  };
  for (const auto& c : cases) {
    put("show.txt", c.show);
    EXPECT_EQ(has_service_via_systemd("x").has_value(), c.present) << c.show;
  }
  EXPECT_FALSE(has_service_via_systemd("").has_value());
}

TEST_F(FakeSystemctl, MainPidAndItsFallbacks) {
  put("mainpid.txt", "MainPID=4242\n");
  EXPECT_EQ(get_pid_via_systemd("x"), 4242);
  put("mainpid.rc", "1");  // the query failed: its number is not trusted
  put("show.txt", "LoadState=loaded\nActiveState=active\nSubState=exited\nMainPID=0\n");
  // An exited unit: its process is one left in its control group, if any.
  put("status.txt",
      "* x.service - X\n     Loaded: loaded\n     Active: active (exited)\n    Process: 666 ExecStart=/bin/x\n"
      "     CGroup: /system.slice/x.service\n             `-777 /bin/x --stay\n");
  EXPECT_EQ(get_pid_via_systemd("x"), 777);
  put("show.txt", "LoadState=loaded\nActiveState=inactive\n");
  EXPECT_EQ(get_pid_via_systemd("x"), std::nullopt);
}

TEST_F(FakeSystemctl, ExitedUnitGetsNoPidFromItsTitle) {
  // The description is free text: "Build 113" once made process 113 (and
  // "1" made init) the service's main process.
  put("mainpid.txt", "MainPID=0\n");
  put("show.txt", "LoadState=loaded\nActiveState=active\nSubState=exited\nMainPID=0\n");
  for (const char* title : {"* x.service - Build 113", "* x.service - 1", "x.service - Release 2 of 7"}) {
    for (const char* journal : {"", "\nDec 14 08:00:00 host x[4242]: started 99 workers\n"}) {
      put("status.txt", std::string(title) +
                            "\n     Loaded: loaded (/etc/systemd/system/x.service)\n"
                            "     Active: active (exited) since Mon 2026-12-14 08:00:00 UTC; 1min ago\n"
                            "    Process: 1234 ExecStart=/bin/true (code=exited, status=0/SUCCESS)\n"
                            "   Main PID: 1234 (code=exited, status=0/SUCCESS)\n" +
                            journal);
      EXPECT_EQ(get_pid_via_systemd("x"), std::nullopt) << title << journal;
    }
  }
}

TEST_F(FakeSystemctl, ControlGroupPids) {
  put("status.txt",
      "* x.service - X\n     Loaded: loaded (/etc/systemd/system/x.service)\n     Active: active (running)\n"
      "     CGroup: /system.slice/x.service\n             |-101 /bin/x\n             `-102 /bin/x --child\n"
      "             not a pid line\n             `-103 /bin/late\n");
  EXPECT_EQ(get_pids_via_systemd("x"), (std::vector<pid_t>{101, 102}));
  put("status.txt", "* x.service\n     Loaded: loaded\n     Active: inactive (dead)\n     CGroup: x\n  `-5 /bin/x\n");
  EXPECT_TRUE(get_pids_via_systemd("x").empty());
  put("status.txt", "* x.service\n\n     CGroup: x\n  `-5 /bin/x\n");  // stops at the blank line
  EXPECT_TRUE(get_pids_via_systemd("x").empty());
}

// A PID is the number right after the tree drawing that starts an entry; a
// sub-group's name ("app-2.scope") or a digit in a command's arguments is
// none, and the processes below a sub-group still count. The first two
// listings are what systemctl printed in the test sandbox for a unit with
// nested sub-groups (C locale, then UTF-8).
TEST_F(FakeSystemctl, ControlGroupPidsComeOnlyFromTheStartOfAnEntry) {
  const std::string head =
      "* probe.service - probe\n     Loaded: loaded (/etc/systemd/system/probe.service; static)\n"
      "     Active: active (running) since Mon 2026-12-14 15:19:23 UTC; 1s ago\n   Main PID: 1133 (sleep)\n"
      "     CGroup: /halyard-e2e-2490-14986/system.slice/probe.service\n";
  const struct {
    std::string tree;
    std::vector<pid_t> want;
  } cases[] = {
      {"             |-1139 sleep 301\n             |-1140 sleep 302\n             |-app-2.scope\n"
       "             | |-1143 sleep 300\n             | `-inner\n             |   `-1141 sleep 304\n"
       "             `-main\n               `-1133 sleep 303\n",
       {1139, 1140, 1143, 1141, 1133}},
      {"             ├─1139 sleep 301\n             ├─1140 sleep 302\n             ├─app-2.scope\n"
       "             │ ├─1143 sleep 300\n             │ └─inner\n             │   └─1141 sleep 304\n"
       "             └─main\n               └─1133 sleep 303\n",
       {1139, 1140, 1143, 1141, 1133}},
      {"             |-worker 77 x\n             `-app-2.scope\n", {}},
      // A sub-group named by digits alone is no process: a process entry
      // has its command after the number.
      {"             └─worker 77 x\n             └─88x\n             └─99\n             └─100 /usr/sbin/d\n", {100}},
      {"             |-1139 sleep 301\n             17 1140\n             `-1141 x\n", {1139}},
      {"             |- 1139 x\n             -1140 x\n             `-1141 x 5 \n", {}},
  };
  for (const auto& c : cases) {
    put("status.txt", head + c.tree);
    EXPECT_EQ(get_pids_via_systemd("probe"), c.want) << c.tree;
  }
}

TEST_F(FakeSystemctl, CodeAndSignalOfAStopOrderedBySystemd) {
  put("status.txt",
      "* x.service\n     Active: deactivating (stop-sigterm)\n    Main PID: 55 (code=killed, signal=TERM)\n\nlog line\n");
  auto [active, code, signal] = get_code_and_signal_via_systemd("x");
  EXPECT_EQ(active, "deactivating");
  EXPECT_EQ(code, "killed");
  EXPECT_EQ(signal, "TERM");
}

// systemctl's answers are outside input: a number that does not fit a
// process number (4294967295 would become -1, every process, as pid_t) or
// names init is no PID at all.
TEST_F(FakeSystemctl, PidsOutsideTheValidRangeAreIgnored) {
  for (const char* bad : {"4294967295", "4294967296", "1", "-1", "99999999999"}) {
    put("mainpid.txt", std::string("MainPID=") + bad + "\n");
    put("show.txt", std::string("LoadState=loaded\nActiveState=active\nMainPID=") + bad + "\n");
    EXPECT_EQ(get_pid_via_systemd("x"), std::nullopt) << bad;
  }
  put("status.txt",
      "* x.service - X\n     Loaded: loaded\n     Active: active (running)\n"
      "     CGroup: /system.slice/x.service\n             |-4294967295 /bin/x\n             `-102 /bin/x\n");
  EXPECT_EQ(get_pids_via_systemd("x"), (std::vector<pid_t>{102}));
}

// A unit name is never read as an option: every call ends its options with
// "--" before the name (a service word "-H" must not become "systemctl -H").
TEST_F(FakeSystemctl, EveryCallEndsOptionsBeforeTheUnitName) {
  put("show.txt", "LoadState=loaded\nActiveState=active\nSubState=exited\nMainPID=0\n");
  put("mainpid.rc", "1");
  (void)has_service_via_systemd("x");
  (void)get_pid_via_systemd("x");
  (void)get_pids_via_systemd("x");
  (void)get_code_and_signal_via_systemd("x");
  (void)stop_via_systemd("x");
  (void)restart_via_systemd("x");
  std::istringstream calls(halyard_test::slurp(dir / "calls.txt"));
  int n = 0;
  for (std::string line; std::getline(calls, line); ++n)
    EXPECT_TRUE(line.ends_with(" -- x.service")) << line;
  EXPECT_GE(n, 6);
}

// A systemctl ended by a signal exits with no code: its wait status has the
// signal in the low bits and 0 above them, which once read as success.
TEST_F(FakeSystemctl, RestartEndedBySignalIsNoSuccess) {
  std::string script = dir / "systemctl";
  halyard_test::spew(script,
                     "#!/bin/sh\n"
                     "case \"$1\" in\n"
                     "  show) printf 'LoadState=loaded\\nActiveState=active\\nMainPID=42\\n' ;;\n"
                     "  restart) kill -KILL $$ ;;\n"
                     "esac\n");
  auto [active, pid] = restart_via_systemd("x");
  EXPECT_EQ(active.value_or(""), "active");
  EXPECT_FALSE(pid.has_value()) << "MainPID answered after a killed restart: " << *pid;
}

// A systemctl that never answers held the tool for ever. Each query ends at
// its limit, as a failure that names it, never as "no unit" or "down".
TEST_F(FakeSystemctl, QueryThatHangsFailsAtItsLimit) {
  halyard_test::spew(dir / "systemctl", "#!/bin/sh\nexec sleep 1000\n");
  const double saved = QUERY_TIMEOUT;
  QUERY_TIMEOUT = 0.3;
  const auto t0 = std::chrono::steady_clock::now();
  try {
    (void)get_status_via_systemd("x");
    ADD_FAILURE() << "an answer from a systemctl that said nothing";
  } catch (const Halyard::Exception& e) {
    EXPECT_TRUE(e.isa("ProcessFailed::Timeout"));
    EXPECT_EQ(e.to_string_no_id(), "\"systemctl show x.service\" did not finish within 0.3 seconds.");
  }
  QUERY_TIMEOUT = saved;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}
