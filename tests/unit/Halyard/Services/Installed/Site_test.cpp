#include "Halyard/Services/Installed/Site.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "Halyard/RestartSrv/Initd.hpp"
#include "Halyard/RestartSrv/Systemd.hpp"
#include "TestUtil.hpp"

namespace Site = Halyard::Services::Installed::Site;
using halyard_test::spew;

namespace {

// A fixture tree: init.d/ for scripts, bin/ for programs, and a systemctl
// that knows the unit "unitd" only (or does not answer at all).
class SiteInstalled : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir / "init.d").c_str(), 0755);
    ::mkdir((dir / "bin").c_str(), 0755);
    saved_initd = Halyard::RestartSrv::Initd::INIT_D_DIR;
    saved_systemctl = Halyard::RestartSrv::Systemd::SYSTEMCTL;
    Halyard::RestartSrv::Initd::INIT_D_DIR = dir / "init.d";
    Halyard::RestartSrv::Systemd::SYSTEMCTL = dir / "systemctl";
    systemctl(
        "for a; do u=$a; done\n"
        "if [ \"$u\" = unitd.service ]; then echo LoadState=loaded; else echo LoadState=not-found; fi\n");
    saved_query = Site::package_version;
    Site::package_version = [](std::string_view p) -> std::optional<std::string> {
      if (p == "pkg-installed") return "1.0";
      if (p == "pkg-absent") return std::nullopt;
      throw std::runtime_error("The dpkg-query query for the packages of " + std::string(p) + " failed.");
    };
  }
  void TearDown() override {
    Halyard::RestartSrv::Initd::INIT_D_DIR = saved_initd;
    Halyard::RestartSrv::Systemd::SYSTEMCTL = saved_systemctl;
    Site::package_version = saved_query;
  }
  void systemctl(const std::string& body) {
    spew(dir / "systemctl", "#!/bin/sh\n" + body);
    ::chmod((dir / "systemctl").c_str(), 0755);
  }
  void executable(const std::string& rel) {
    spew(dir / rel, "#!/bin/sh\n");
    ::chmod((dir / rel).c_str(), 0755);
  }
  halyard_test::TempDir dir;
  std::string saved_initd, saved_systemctl;
  std::function<std::optional<std::string>(std::string_view)> saved_query;
};

}  // namespace

TEST_F(SiteInstalled, OwnUnitScriptProgramAndPackagesDecide) {
  executable("init.d/scriptd");
  spew(dir / "init.d/plainfile", "not executable");
  executable("bin/progd");
  ASSERT_EQ(::symlink("loop", (dir / "bin/loop").c_str()), 0);  // stat fails with ELOOP

  struct Case {
    const char* what;
    std::string unit;
    std::vector<std::string> scripts;
    std::optional<std::string> binary;
    std::vector<std::string> packages;
    std::optional<std::string> missing;  // the verdict: nothing when installed
    bool warned;                          // a warning line says what could not be told
  } cases[] = {
      {"its unit", "unitd", {"unitd"}, std::nullopt, {}, std::nullopt, false},
      {"its init script", "scriptd", {"scriptd"}, std::nullopt, {}, std::nullopt, false},
      {"its program", "progd", {"progd"}, dir / "bin/progd", {}, std::nullopt, false},
      {"nothing of it",
       "gone",
       {"gone"},
       dir / "bin/gone",
       {},
       "there is no unit gone.service, no init script " + dir / "init.d/gone" + " and no program " + dir / "bin/gone",
       false},
      {"a script that cannot run", "plainfile", {"plainfile"}, std::nullopt, {},
       "there is no unit plainfile.service and no init script " + dir / "init.d/plainfile", false},
      {"a program that cannot be tested", "loopd", {"loopd"}, dir / "bin/loop", {}, std::nullopt, true},
      {"its package installed", "unitd", {"unitd"}, std::nullopt, {"pkg-installed"}, std::nullopt, false},
      {"its package absent", "unitd", {"unitd"}, std::nullopt, {"pkg-installed", "pkg-absent"},
       "its package \"pkg-absent\" is not installed", false},
      {"a failed package query", "unitd", {"unitd"}, std::nullopt, {"pkg-broken"}, std::nullopt, true},
      {"no package asked when nothing of it exists", "gone", {"gone"}, std::nullopt, {"pkg-broken"},
       "there is no unit gone.service and no init script " + dir / "init.d/gone", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    halyard_test::CaptureFd err(2);
    const auto missing = Site::not_installed({"demo", c.unit, c.scripts, c.binary, c.packages});
    const std::string printed = err.finish();
    EXPECT_EQ(missing, c.missing);
    if (c.warned) {
      EXPECT_TRUE(printed.starts_with("warning: whether the service \"demo\" is installed cannot be told: "))
          << printed;
      EXPECT_TRUE(printed.ends_with("; it counts as installed.\n")) << printed;
      EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    } else {
      EXPECT_EQ(printed, "");
    }
  }
}

// systemctl that does not answer is no proof that the unit is missing.
TEST_F(SiteInstalled, SilentSystemctlIsNoEvidence) {
  systemctl("exit 1\n");
  halyard_test::CaptureFd err(2);
  EXPECT_EQ(Site::not_installed({"demo", "demo", {"demo"}, std::nullopt, {}}), std::nullopt);
  const std::string printed = err.finish();
  EXPECT_NE(printed.find("systemd did not answer about the unit demo.service"), std::string::npos) << printed;
  // Without systemctl at all there are no units: that is an answer.
  ::unlink((dir / "systemctl").c_str());
  halyard_test::CaptureFd err2(2);
  EXPECT_EQ(Site::not_installed({"demo", "demo", {"demo"}, std::nullopt, {}}),
            "there is no unit demo.service and no init script " + dir / "init.d/demo");
  EXPECT_EQ(err2.finish(), "");
}
