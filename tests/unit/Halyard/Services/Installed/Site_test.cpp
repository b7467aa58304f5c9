/*
 * Tests Site::not_installed, which weighs a service's systemd unit, init scripts, program path and
 * packages and returns a reason when the service is not installed, or nothing when it is. The
 * fixture points the init.d directory and the systemctl path used by the restart code into a
 * temporary tree, writes a shell systemctl there, and replaces the package version query with a
 * lambda. TearDown puts all three back so that later tests see the real ones. Every case also
 * captures standard error, so each test checks the warnings as well as the verdict. The last test
 * shortens the systemd query timeout to show that a hanging systemctl raises an exception instead
 * of yielding a verdict.
 */
#include "Halyard/Services/Installed/Site.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "Halyard/Exception.hpp"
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
    // The globals are saved before they are overwritten so that TearDown can restore exactly what
    // was there.
    saved_initd = Halyard::RestartSrv::Initd::INIT_D_DIR;
    saved_systemctl = Halyard::RestartSrv::Systemd::SYSTEMCTL;
    Halyard::RestartSrv::Initd::INIT_D_DIR = dir / "init.d";
    Halyard::RestartSrv::Systemd::SYSTEMCTL = dir / "systemctl";
    // The loop leaves the last argument in u, so only a query whose last argument is unitd.service
    // reports loaded; every other unit reads as not-found.
    systemctl(
        "for a; do u=$a; done\n"
        "if [ \"$u\" = unitd.service ]; then echo LoadState=loaded; else echo LoadState=not-found; fi\n");
    saved_query = Site::package_version;
    // Three answers are possible: a version for pkg-installed, nullopt for pkg-absent, and a throw
    // for any other name, which is how "pkg-broken" makes a query fail.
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
  // Each call rewrites the whole script, so a test can give systemctl a new body per case; the
  // chmod lets the shebang line run it.
  void systemctl(const std::string& body) {
    spew(dir / "systemctl", "#!/bin/sh\n" + body);
    ::chmod((dir / "systemctl").c_str(), 0755);
  }
  // Mode 0755 is what separates these files from the plain 0644 ones the cases also create.
  void executable(const std::string& rel) {
    spew(dir / rel, "#!/bin/sh\n");
    ::chmod((dir / rel).c_str(), 0755);
  }
  halyard_test::TempDir dir;
  std::string saved_initd, saved_systemctl;
  std::function<std::optional<std::string>(std::string_view)> saved_query;
};

}  // namespace

// Any one usable piece of evidence (a loaded unit, an executable script, an executable program)
// counts as installed, each unusable one adds its own reason, and packages are consulted only when
// something of the service exists.
TEST_F(SiteInstalled, OwnUnitScriptProgramAndPackagesDecide) {
  executable("init.d/scriptd");
  spew(dir / "init.d/plainfile", "not executable");
  executable("bin/progd");
  spew(dir / "bin/plainprog", "#!/bin/sh\n");  // mode 0644
  // The target "loop" is resolved against the link's own directory, so the link names itself.
  ASSERT_EQ(::symlink("loop", (dir / "bin/loop").c_str()), 0);  // stat fails with ELOOP
  ASSERT_EQ(::symlink("looping", (dir / "init.d/looping").c_str()), 0);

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
      // What is there but cannot serve is no evidence: a running daemon
      // with nothing else would be stopped and never started again.
      {"a script that cannot run", "plainfile", {"plainfile"}, std::nullopt, {},
       "there is no unit plainfile.service; the init script " + dir / "init.d/plainfile" + " is not executable",
       false},
      {"a script in a link loop", "looping", {"looping"}, std::nullopt, {},
       "there is no unit looping.service; the init script " + dir / "init.d/looping" +
           " cannot be used (Too many levels of symbolic links)",
       false},
      {"a program in a link loop", "loopd", {"loopd"}, dir / "bin/loop", {},
       "there is no unit loopd.service and no init script " + dir / "init.d/loopd" + "; the program " +
           dir / "bin/loop" + " cannot be used (Too many levels of symbolic links)",
       false},
      {"a program that is not executable", "plainprog", {}, dir / "bin/plainprog", {},
       "there is no unit plainprog.service; the program " + dir / "bin/plainprog" + " is not executable", false},
      {"a directory for a program", "dird", {}, dir / "bin", {},
       "there is no unit dird.service; the program " + dir / "bin" + " is not a regular file", false},
      {"one usable among unusable", "loopd", {"scriptd"}, dir / "bin/loop", {}, std::nullopt, false},
      {"its package installed", "unitd", {"unitd"}, std::nullopt, {"pkg-installed"}, std::nullopt, false},
      {"its package absent", "unitd", {"unitd"}, std::nullopt, {"pkg-installed", "pkg-absent"},
       "its package \"pkg-absent\" is not installed", false},
      {"a failed package query", "unitd", {"unitd"}, std::nullopt, {"pkg-broken"}, std::nullopt, true},
      {"no package asked when nothing of it exists", "gone", {"gone"}, std::nullopt, {"pkg-broken"},
       "there is no unit gone.service and no init script " + dir / "init.d/gone", false},
  };
  // The Case fields are passed positionally, in the same order, as the display name, unit, script
  // names, program path and packages.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Capturing per case keeps one case's warning from being counted against the next.
    halyard_test::CaptureFd err(2);
    const auto missing = Site::not_installed({"demo", c.unit, c.scripts, c.binary, c.packages});
    const std::string printed = err.finish();
    EXPECT_EQ(missing, c.missing);
    // A failed package query must still give the verdict nullopt and print exactly one line, of
    // the form "warning: ... cannot be told: ...; it counts as installed.".
    if (c.warned) {
      EXPECT_TRUE(printed.starts_with("warning: whether the service \"demo\" is installed cannot be told: "))
          << printed;
      EXPECT_TRUE(printed.ends_with("; it counts as installed.\n")) << printed;
      EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    } else {
      // Every other outcome, including every "not installed" verdict, is silent on standard error.
      EXPECT_EQ(printed, "");
    }
  }
}

// A unit counts when systemd has loaded it from a directory the tool drives
// units from; a working unit under /usr/local/lib/systemd/system or
// /run/systemd/system was called "no unit" although --status saw it run.
TEST_F(SiteInstalled, UnitsCountWhenSystemdDrivesThem) {
  // The second case list ends with the empty answer, which stays in show.txt for the checks after
  // the loop.
  struct Case {
    const char* show;
    std::optional<std::string> missing;
  } cases[] = {
      {"LoadState=loaded\nFragmentPath=/etc/systemd/system/demo.service\n", std::nullopt},
      {"LoadState=loaded\nFragmentPath=/usr/local/lib/systemd/system/demo.service\n", std::nullopt},
      {"LoadState=loaded\nFragmentPath=/run/systemd/system/demo.service\n", std::nullopt},
      {"LoadState=loaded\nFragmentPath=/lib/systemd/system/demo.service\n", std::nullopt},
      {"LoadState=not-found\n", "there is no unit demo.service and no init script " + dir / "init.d/demo"},
      {"LoadState=masked\nFragmentPath=/dev/null\n",
       "there is no init script " + dir / "init.d/demo" + "; the unit demo.service is masked"},
      {"LoadState=bad-setting\nFragmentPath=/etc/systemd/system/demo.service\n",
       "there is no init script " + dir / "init.d/demo" +
           "; systemd cannot load the unit demo.service (its load state is bad-setting)"},
      // A unit made from an init script counts through its script only.
      {"LoadState=loaded\nFragmentPath=/run/systemd/generator.late/demo.service\n",
       "there is no init script " + dir / "init.d/demo" +
           "; the unit demo.service is defined in /run/systemd/generator.late/demo.service, outside the unit "
           "directories the tool drives through systemd"},
      // A systemctl that answers nothing shows no unit that could be used.
      {"", "there is no init script " + dir / "init.d/demo" + "; systemd did not answer about the unit demo.service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.show);
    spew(dir / "show.txt", c.show);
    // The dirname of $0 lets the script find show.txt beside itself whatever the working
    // directory, so only LoadState and FragmentPath decide each case.
    systemctl("cat \"$(dirname \"$0\")/show.txt\"\n");
    halyard_test::CaptureFd err(2);
    EXPECT_EQ(Site::not_installed({"demo", "demo", {"demo"}, std::nullopt, {}}), c.missing);
    EXPECT_EQ(err.finish(), "");
  }
  // The generated unit's script is what the tool drives.
  executable("init.d/demo");
  EXPECT_EQ(Site::not_installed({"demo", "demo", {"demo"}, std::nullopt, {}}), std::nullopt);
  // Without systemctl at all there are no units: that is an answer.
  ::unlink((dir / "init.d/demo").c_str());
  ::unlink((dir / "systemctl").c_str());
  EXPECT_EQ(Site::not_installed({"demo", "demo", {"demo"}, std::nullopt, {}}),
            "there is no unit demo.service and no init script " + dir / "init.d/demo");
}

// A systemctl that hangs is neither a unit nor its absence: the question
// fails, in time.
TEST_F(SiteInstalled, HangingSystemctlIsAFailureNotAnAnswer) {
  // exec makes sleep the process systemctl runs as, so the timeout has only one process to stop.
  systemctl("exec sleep 1000\n");
  const double saved = Halyard::RestartSrv::Systemd::QUERY_TIMEOUT;
  // With 0.3 seconds the call must fail long before the five-second bound checked below; a verdict
  // or a long wait both fail the test.
  Halyard::RestartSrv::Systemd::QUERY_TIMEOUT = 0.3;
  const auto began = std::chrono::steady_clock::now();
  try {
    (void)Site::not_installed({"demo", "demo", {"demo"}, std::nullopt, {}});
    ADD_FAILURE() << "a verdict without an answer from systemd";
  } catch (const Halyard::Exception& e) {
    // Only a Halyard::Exception of kind ProcessFailed::Timeout counts; any other exception type
    // escapes the catch and fails the test.
    EXPECT_TRUE(e.isa("ProcessFailed::Timeout")) << e.get_string();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  Halyard::RestartSrv::Systemd::QUERY_TIMEOUT = saved;
}
