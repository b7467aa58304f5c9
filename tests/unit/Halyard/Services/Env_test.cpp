#include "Halyard/Services/Env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "Halyard/Env.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/Timezones.hpp"
#include "TestUtil.hpp"

extern char** environ;

namespace SE = Halyard::Services::Env;
using halyard_test::TempDir;

namespace {

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    out[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  return out;
}

/// Restores the test process's environment, working directory and the
/// settings the daemon environment reads.
struct EnvTest : ::testing::Test {
  TempDir dir;
  std::map<std::string, std::string> saved_env = environment();
  std::filesystem::path saved_cwd = std::filesystem::current_path();
  std::string saved_zoneinfo = Halyard::Timezones::ZONEINFO_DIR;
  std::string saved_localtime = Halyard::Timezones::LOCALTIME_FILE;
  void SetUp() override {
    SE::DAEMON_CWD = dir / "cwd";
    std::filesystem::create_directory(SE::DAEMON_CWD);
    std::filesystem::create_directories(dir / "zoneinfo/Europe");
    halyard_test::spew(dir / "zoneinfo/Europe/Berlin", "TZif2");
    ASSERT_EQ(::symlink((dir / "zoneinfo/Europe/Berlin").c_str(), (dir / "localtime").c_str()), 0);
    Halyard::Timezones::ZONEINFO_DIR = dir / "zoneinfo";
    Halyard::Timezones::LOCALTIME_FILE = dir / "localtime";
  }
  void TearDown() override {
    for (const auto& [name, value] : environment()) ::unsetenv(name.c_str());
    for (const auto& [name, value] : saved_env) ::setenv(name.c_str(), value.c_str(), 1);
    std::filesystem::current_path(saved_cwd);
    SE::DAEMON_CWD = "/";
    SE::clear_inherited();
    Halyard::Timezones::ZONEINFO_DIR = saved_zoneinfo;
    Halyard::Timezones::LOCALTIME_FILE = saved_localtime;
  }
};

}  // namespace

TEST_F(EnvTest, DaemonsGetTheKeepListAndTheFixedValuesOnly) {
  const std::map<std::string, std::string> given = {
      {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"SHELL", "/bin/sh"}, {"NOTIFY_SOCKET", "/run/notify"},
      {"TMP", "/tmp/x"},         {"TEMP", "/tmp/y"},  {"TZ", "Mars/Base"},   {"HOME", "/home/alice"},
      {"LD_PRELOAD", "/x.so"},   {"PERL5LIB", "/p"},  {"HALYARD_RPM_LOCKED_IN_PARENT", "1"}};
  for (const auto& [name, value] : given) ::setenv(name.c_str(), value.c_str(), 1);
  SE::setup_env_for_starting_a_daemon(true);
  auto env = environment();
  for (const char* gone : {"TMP", "TEMP", "LD_PRELOAD", "PERL5LIB", "HALYARD_RPM_LOCKED_IN_PARENT"})
    EXPECT_EQ(env.count(gone), 0u) << gone;
  EXPECT_EQ(env["PATH"], "/usr/bin:/bin");
  EXPECT_EQ(env["LANG"], "C.UTF-8");
  EXPECT_EQ(env["SHELL"], "/bin/sh");
  EXPECT_EQ(env["NOTIFY_SOCKET"], "/run/notify") << "systemd runs the tool for this service";
  EXPECT_EQ(env["RESTARTSRV"], "1");
  EXPECT_EQ(env["HOME"], SE::DAEMON_HOME);
  EXPECT_EQ(env["USER"], SE::DAEMON_USER);
  EXPECT_EQ(env["TZ"], "Europe/Berlin");
  for (const auto& [name, value] : env) {
    bool kept = Halyard::Env::is_permitted(name) || name == "HOME" || name == "USER";
    for (const auto& k : SE::EXTRA_KEEP) kept = kept || k == name;
    for (const auto& k : SE::SYSTEMD_KEEP) kept = kept || k == name;
    EXPECT_TRUE(kept) << name << " is outside the keep list";
  }
  EXPECT_EQ(SE::EXTRA_KEEP.size() + SE::SYSTEMD_KEEP.size(), 9u);
  EXPECT_EQ(std::filesystem::current_path(), SE::DAEMON_CWD);
}

TEST_F(EnvTest, UnenterableDirectoryIsFatalAndNamesTheError) {
  SE::DAEMON_CWD = dir / "missing";
  try {
    SE::setup_env_for_starting_a_daemon(false);
    FAIL() << "no exception";
  } catch (const Halyard::Exception& e) {
    EXPECT_NE(e.get_string().find(SE::DAEMON_CWD), std::string::npos) << e.get_string();
    EXPECT_TRUE(e.get_string().ends_with(Halyard::errno_text(ENOENT))) << e.get_string();
  }
}

// A daemon started by a restart run from another unit (NotifyAccess=all)
// reported itself as that unit's main process.
TEST_F(EnvTest, SystemdHandOffOfAnotherUnitNeverReachesADaemon) {
  for (bool for_this_service : {false, true}) {
    for (const auto& name : SE::SYSTEMD_KEEP) ::setenv(name.c_str(), "from the caller's unit", 1);
    SE::setup_env_for_starting_a_daemon(for_this_service);
    auto env = environment();
    for (const auto& name : SE::SYSTEMD_KEEP)
      EXPECT_EQ(env.count(name), for_this_service ? 1u : 0u) << name << ", run by systemd for this service "
                                                             << for_this_service;
  }
}

// The installation marker made every later restart request of the daemon a
// fresh-installation run; a caller's TMPDIR put a root daemon's files in a
// user's directory.
TEST_F(EnvTest, InstallationMarkerAndTmpdirNeverReachADaemonButTheToolStillSeesTheInstallation) {
  ::setenv(SE::BASE_INSTALL_VARIABLE, "1", 1);
  ::setenv("TMPDIR", "/home/alice/tmp", 1);
  SE::setup_env_for_starting_a_daemon(true);
  auto env = environment();
  EXPECT_EQ(env.count(SE::BASE_INSTALL_VARIABLE), 0u);
  EXPECT_EQ(env.count("TMPDIR"), 0u);
  EXPECT_EQ(SE::inherited_base_install(), "1");
  SE::setup_env_for_starting_a_daemon(true);  // a second clean-up keeps what the caller passed
  EXPECT_EQ(SE::inherited_base_install(), "1");
}

// A caller whose parent had exited (`setsid -f`, a detaching job runner) is a
// child of PID 1 too, and was taken for systemd running the tool as a unit's
// process: its low limits were kept and reached the daemon. Only
// --from-systemd, or PID 1's child that received systemd's per-unit marker,
// is the unit's process; the marker counts as the caller passed it, also
// once the daemon environment has dropped it.
TEST_F(EnvTest, OnlySystemdsOwnChildIsAUnitsProcess) {
  const struct {
    const char* what;
    bool from_systemd;
    pid_t parent;
    bool marker;
    bool units;
  } cases[] = {
      {"--from-systemd", true, 4242, false, true},
      {"systemd's child", false, 1, true, true},
      {"a caller whose parent exited", false, 1, false, false},
      {"a shell in a unit's session", false, 4242, true, false},
      {"a shell", false, 4242, false, false},
  };
  for (const auto& c : cases) {
    for (bool cleaned : {false, true}) {
      SE::clear_inherited();
      if (c.marker) ::setenv("INVOCATION_ID", "0123abcd", 1);
      else ::unsetenv("INVOCATION_ID");
      if (cleaned) SE::setup_env_for_starting_a_daemon(false);
      EXPECT_EQ(SE::run_as_a_units_process(c.from_systemd, c.parent), c.units)
          << c.what << (cleaned ? ", after the clean-up" : "");
    }
  }
}
