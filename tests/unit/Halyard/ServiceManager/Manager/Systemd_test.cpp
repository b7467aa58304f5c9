#include "Halyard/ServiceManager/Manager/Systemd.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Halyard/ServiceManager/Base.hpp"
#include "Halyard/ServiceManager/Manager/Initd.hpp"
#include "../FakeService.hpp"

using namespace Halyard::ServiceManager;

namespace {

// A systemctl that answers every "show" from show.txt and records its
// arguments, one call per line, in calls.txt.
class UnitStates : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string script = sandbox.dir / "scripted-systemctl";
    halyard_test::spew(script,
                       "#!/bin/sh\n"
                       "d=$(dirname \"$0\")\n"
                       "echo \"$*\" >>\"$d/calls.txt\"\n"
                       "case \"$1\" in show) cat \"$d/show.txt\" ;; esac\n"
                       "exit 0\n");
    ::chmod(script.c_str(), 0755);
    Halyard::RestartSrv::Systemd::SYSTEMCTL = script;
    show("");
    svc = std::make_unique<Base>(Attributes{.is_enabled = 1, .service = "demo"});
  }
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
      {"ActiveState=active\nSubState=exited\n", true, false},
      {"ActiveState=activating\nSubState=auto-restart\n", true, false},  // waits to be restarted
      {"ActiveState=activating\nSubState=start\nJob=88\n", true, false},
      {"ActiveState=deactivating\nSubState=stop-sigterm\n", true, false},
      {"ActiveState=reloading\nSubState=reload\n", true, false},
      {"ActiveState=inactive\nSubState=dead\nJob=\n", false, true},
      {"ActiveState=inactive\nSubState=dead\nJob=88\n", false, false},  // a start is queued
      {"ActiveState=failed\nSubState=failed\nResult=exit-code\n", false, true},
      {"", false, false},  // systemctl could not answer: keep the old behaviour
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
