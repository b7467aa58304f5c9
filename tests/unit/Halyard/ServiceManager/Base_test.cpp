#include "Halyard/ServiceManager/Base.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "FakeProc.hpp"
#include "FakeService.hpp"
#include "ProcTestUtil.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/Proc/CGroup.hpp"
#include "Halyard/Rlimit/Boot.hpp"
#include "Halyard/Global.hpp"
#include "Halyard/RestartSrv/Interruption.hpp"
#include "Halyard/GlobalCache.hpp"
#include "Halyard/Server/Type/Role.hpp"

using namespace Halyard::ServiceManager;
using halyard_test::FakeAdapter;

namespace {

struct ExitCalled {
  int status;
};

class TestService : public Base {
 public:
  explicit TestService(Attributes a) : Base(std::move(a), false) { BUILD(); }
  std::string class_name() const override { return "Halyard::ServiceManager::Services::Fakesvc"; }
  bool graceful_offered = false;
  bool graceful_result = true;
  std::vector<std::string> events;
  bool offers(Hook h) const override { return h == Hook::RestartGracefully ? graceful_offered : h == Hook::RestartAttempt; }
  bool restart_gracefully() override {
    events.push_back("graceful");
    adapter->up = graceful_result;
    return graceful_result;
  }
  void restart_attempt(int attempt) override { events.push_back("hook attempt " + std::to_string(attempt)); }
  std::optional<int> kill_apps_on_ports(const std::vector<std::string>&) override {
    events.push_back("kill ports");
    return 1;
  }
  [[noreturn]] void _exit(int status) override { throw ExitCalled{status}; }
  bool defined = false;  // as a site or built-in definition would make it
  bool has_definition() const override { return defined; }
  // Several objects of one service live side by side here; the run lock
  // would make the second wait for the first.
  std::unique_ptr<Halyard::RestartSrv::Lock> _build_lock() override { return nullptr; }
  FakeAdapter* adapter = nullptr;
};

class ServiceFlows : public ::testing::Test {
 protected:
  std::unique_ptr<TestService> make(Attributes a = {}) {
    if (!a.is_enabled) a.is_enabled = 1;
    auto svc = std::make_unique<TestService>(std::move(a));
    auto ad = std::make_unique<FakeAdapter>();
    svc->adapter = ad.get();
    svc->set_service_manager(std::move(ad));
    return svc;
  }
  void SetUp() override {
    Halyard::Global::reset();
    Base::STATUS_WAIT_LIMIT = 2;
    Base::PINNED_EXIT_WAIT = 0.3;
  }
  halyard_test::Sandbox sandbox;
};

}  // namespace

TEST_F(ServiceFlows, ServiceWordComesFromTheClassName) {
  auto svc = make();
  EXPECT_EQ(svc->service(), "fakesvc");
  EXPECT_EQ(svc->service_name(), "fakesvc");
  EXPECT_EQ(svc->service_to_suspend(), "fakesvc");
  auto over = make({.service_override = "other"});
  EXPECT_EQ(over->service_name(), "other");
  EXPECT_EQ(over->service_to_suspend(), "fakesvc");
  EXPECT_EQ(svc->startup_timeout(), 10);
  EXPECT_EQ(svc->suspend_time(), 600);
  EXPECT_EQ(svc->processowner(), "root");
}

TEST_F(ServiceFlows, RestartOfAStoppedServiceStartsIt) {
  auto svc = make();
  halyard_test::CaptureFd out(1);
  svc->run_from_argv({"--verbose"});
  std::string printed = out.finish();
  EXPECT_EQ(svc->service_argv_action(), "START");
  EXPECT_EQ(svc->adapter->calls, (std::vector<std::string>{"start"}));
  EXPECT_EQ(svc->service_status().value_or(""), "fakesvc is running (fake)\n");
  EXPECT_NE(printed.find("Starting fakesvc"), std::string::npos) << printed;
  EXPECT_NE(printed.find("done"), std::string::npos) << printed;
}

TEST_F(ServiceFlows, RestartOfARunningServiceStopsAndStarts) {
  auto svc = make();
  svc->adapter->up = true;
  auto result = svc->restart();
  ASSERT_TRUE(result);
  EXPECT_EQ(svc->adapter->calls, (std::vector<std::string>{"stop", "start"}));
  // The stop wrote the monitor suspension.
  EXPECT_TRUE(std::filesystem::exists(sandbox.dir / "suspend/fakesvc"));
}

TEST_F(ServiceFlows, RunningDisabledServiceIsStoppedThenRefused) {
  auto svc = make({.is_enabled = 0});
  svc->adapter->up = true;
  try {
    svc->restart();
    FAIL() << "no exception";
  } catch (const Halyard::Exception& e) {
    EXPECT_TRUE(e.isa("Services::Disabled"));
  }
  EXPECT_EQ(svc->adapter->calls, (std::vector<std::string>{"stop"}));
  EXPECT_EQ(svc->service_argv_action(), "STOP");
  EXPECT_FALSE(svc->adapter->up);
}

// The reason shown for a disabled service was found by testing installation
// again, under the service_override and without the renames: it advised a
// monitor check file for "mysqld" when mysql.manual was the cause. Software
// the rules cannot find was "disabled" too, so --ignore-unavailable failed
// and a running daemon was stopped for it.
TEST_F(ServiceFlows, DisabledServiceIsToldWhatDecided) {
  namespace Enabled = Halyard::Services::Enabled;
  const auto saved_check = Enabled::installed_check;
  const auto saved_reason = Enabled::not_installed_reason;
  Enabled::not_installed_reason = [](std::string_view s) { return "no program for " + std::string(s); };
  struct Case {
    const char* what;
    Attributes attrs;
    const char* marker;     // created below the marker prefix, or ""
    bool installed;
    bool running;
    const char* kind;
    std::vector<std::string> calls;
    std::string said;       // in the failure or on standard error
  } cases[] = {
      {"a rename's marker", {.service = "mysqld"}, "mysql.manual", true, true, "Services::Disabled", {"stop"},
       "the disable marker " + Enabled::DISABLE_DIR + "mysql.manual exists"},
      {"the word's marker, not the override's", {.service = "exim", .service_override = "exim4"}, "exim.manual",
       true, true, "Services::Disabled", {"stop"}, "the disable marker " + Enabled::DISABLE_DIR + "exim.manual exists"},
      {"not installed and running: kept", {.service = "clamd"}, "", false, true, "Services::NotInstalled", {},
       "is not installed: no program for clamd"},
      {"not installed and stopped", {.service = "clamd"}, "", false, false, "Services::NotInstalled", {},
       "is not installed: no program for clamd"},
      {"a marker beside not installed is the administrator's word", {.service = "clamd"}, "clamd.admin", false,
       true, "Services::Disabled", {"stop"}, "the disable marker " + Enabled::DISABLE_DIR + "clamd.admin exists"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* m : {"mysql.manual", "exim.manual", "clamd.admin"}) std::filesystem::remove(Enabled::DISABLE_DIR + m);
    if (*c.marker) halyard_test::spew(Enabled::DISABLE_DIR + c.marker, "");
    const bool installed = c.installed;
    Enabled::installed_check = [installed](std::string_view) { return installed; };
    auto svc = std::make_unique<TestService>(c.attrs);
    auto ad = std::make_unique<FakeAdapter>();
    svc->adapter = ad.get();
    svc->set_service_manager(std::move(ad));
    svc->adapter->up = c.running;
    std::string kind, message;
    halyard_test::CaptureFd err(2);
    try {
      svc->restart();
    } catch (const Halyard::Exception& e) {
      kind = e.kind();
      message = e.get_string();
    }
    const std::string printed = err.finish();
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(svc->adapter->calls, c.calls);
    EXPECT_NE((message + printed).find(c.said), std::string::npos) << message << printed;
    EXPECT_EQ((message + printed).find("chkserv"), std::string::npos) << message << printed;
  }
  Enabled::installed_check = saved_check;
  Enabled::not_installed_reason = saved_reason;
}

// A stop whose monitor suspension could not be written said "stopped", exit
// 0, and the warning reached only a terminal and the error log: a script
// never learnt that the monitor may start the service again.
TEST_F(ServiceFlows, LostSuspensionIsWarnedAboutOnStandardError) {
  // A directory planted where the suspension file goes.
  std::filesystem::create_directories(sandbox.dir / "suspend/fakesvc/x");
  auto svc = make();
  svc->adapter->up = true;
  halyard_test::CaptureFd err(2);
  EXPECT_TRUE(svc->stop());
  const std::string printed = err.finish();
  EXPECT_EQ(svc->adapter->calls, (std::vector<std::string>{"stop"}));
  EXPECT_NE(printed.find("warning: the service monitor is not suspended for \"fakesvc\""), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("Is a directory"), std::string::npos) << printed;
}

TEST_F(ServiceFlows, ServiceWhoseRolesAreAllOffIsStoppedOrRefused) {
  namespace Role = Halyard::Server::Type::Role;
  const std::string saved = Role::ROLES_TOUCHFILE_BASE_PATH;
  Role::ROLES_TOUCHFILE_BASE_PATH = sandbox.dir.path();
  Role::EnabledCache::_unset_all();
  halyard_test::spew(sandbox.dir / "SpamFilter", "");
  auto role_refusal = [](TestService& svc) -> std::string {
    try {
      svc.restart();
      return "no exception";
    } catch (const Halyard::Exception& e) {
      return e.kind();
    }
  };
  auto running = make({.service = "spamd"});
  running->adapter->up = true;
  EXPECT_EQ(role_refusal(*running), "Services::RoleNotEnabled");
  EXPECT_EQ(running->adapter->calls, (std::vector<std::string>{"stop"}));
  auto stopped = make({.service = "spamd"});
  EXPECT_EQ(role_refusal(*stopped), "Services::RoleNotEnabled");
  EXPECT_TRUE(stopped->adapter->calls.empty());
  // A service that belongs to no role is not affected.
  auto other = make({.service = "clamd", .service_binary = std::optional<std::string>()});
  other->adapter->up = true;
  EXPECT_EQ(role_refusal(*other), "no exception");
  EXPECT_EQ(other->adapter->calls, (std::vector<std::string>{"stop", "start"}));
  Role::EnabledCache::_unset_all();
  Role::ROLES_TOUCHFILE_BASE_PATH = saved;
}

// With no global data cache (nothing writes it on a server without the rest
// of the panel) PostgreSQL counted as absent, and a restart of a running
// postgresql stopped the database. What is merely missing now leaves it
// allowed, with one warning line; only a readable cache that says it is
// absent, or the role's touch file, refuses it, and the refusal says which.
TEST_F(ServiceFlows, PostgresqlIsRefusedOnlyByWhatTheAdministratorSaid) {
  namespace Role = Halyard::Server::Type::Role;
  namespace GC = Halyard::GlobalCache;
  const std::string saved_roles = Role::ROLES_TOUCHFILE_BASE_PATH, saved_cache = GC::CACHE_DIR;
  Role::ROLES_TOUCHFILE_BASE_PATH = sandbox.dir / "roles";
  GC::CACHE_DIR = sandbox.dir / "cache";
  ::mkdir(Role::ROLES_TOUCHFILE_BASE_PATH.c_str(), 0700);
  ::mkdir(GC::CACHE_DIR.c_str(), 0700);
  const std::string cache = GC::CACHE_DIR + "/global.json", touch = Role::ROLES_TOUCHFILE_BASE_PATH + "/Postgres";
  auto write = [&](const std::string& text) { return [&, text] { halyard_test::spew(cache, text); }; };
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::vector<std::string> calls;
    const char* kind;  // "" when it restarted
    std::string said;  // in the one warning line, or in the refusal
  } cases[] = {
      {"no cache", [] {}, {"stop", "start"}, "", "does not exist"},
      {"a cache that is not a file", [&] { ::mkdir(cache.c_str(), 0700); }, {"stop", "start"}, "",
       "is not a regular file"},
      {"a malformed cache", write("{\"data\""), {"stop", "start"}, "", "is not valid JSON"},
      {"a cache without the key", write(R"({"data":{"remote_mysql":0}})"), {"stop", "start"}, "",
       "has no key data.has_postgres"},
      {"a cache that says present", write(R"({"data":{"has_postgres":1}})"), {"stop", "start"}, "", ""},
      {"a cache that says absent", write(R"({"data":{"has_postgres":0}})"), {"stop"}, "Services::RoleNotEnabled",
       cache + " says PostgreSQL is absent (data.has_postgres is 0); set data.has_postgres to 1 there"},
      {"the role's touch file", [&] { halyard_test::spew(touch, ""); }, {"stop"}, "Services::RoleNotEnabled",
       "the role \"Postgres\" is switched off by the file " + touch + " (remove it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(cache);
    std::filesystem::remove(touch);
    Role::EnabledCache::_unset_all();
    Role::_AVAILABLE_CACHE().clear();
    GC::reset();
    c.setup();
    auto svc = make({.service = "postgresql"});
    svc->adapter->up = true;
    std::string kind, message;
    halyard_test::CaptureFd err(2);
    try {
      svc->restart();
    } catch (const Halyard::Exception& e) {
      kind = e.kind();
      message = e.get_string();
    }
    const std::string printed = err.finish();
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(svc->adapter->calls, c.calls);
    if (*c.kind) {
      EXPECT_NE(message.find(c.said), std::string::npos) << message;
    } else if (!c.said.empty()) {
      // One line that names the file and the key.
      EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
      EXPECT_NE(printed.find("warning: "), std::string::npos) << printed;
      EXPECT_NE(printed.find(cache), std::string::npos) << printed;
      EXPECT_NE(printed.find("data.has_postgres"), std::string::npos) << printed;
      EXPECT_NE(printed.find(c.said), std::string::npos) << printed;
    } else {
      EXPECT_EQ(printed, "");
    }
  }
  Role::EnabledCache::_unset_all();
  Role::_AVAILABLE_CACHE().clear();
  GC::reset();
  Role::ROLES_TOUCHFILE_BASE_PATH = saved_roles;
  GC::CACHE_DIR = saved_cache;
}

TEST_F(ServiceFlows, PortsGiveTwoAttemptsAndKillHoldersBeforeTheSecond) {
  auto svc = make({.ports = std::vector<int>{8025}});
  svc->adapter->starts_to_fail = 1;
  EXPECT_EQ(svc->start(), 1);
  EXPECT_EQ(svc->adapter->calls, (std::vector<std::string>{"start", "restart_attempt 1", "start"}));
  EXPECT_EQ(svc->events, (std::vector<std::string>{"kill ports", "hook attempt 1"}));
}

TEST_F(ServiceFlows, AttemptSwitchRunsExactlyOneAttemptWithThatIndex) {
  auto svc = make({.ports = std::vector<int>{8025}});
  svc->adapter->start_ok = false;
  try {
    svc->run_from_argv({"--attempt", "3"});
    FAIL() << "no exception";
  } catch (const Halyard::Exception& e) {
    EXPECT_TRUE(e.isa("Services::StartFailed")) << e.get_string();
  }
  EXPECT_EQ(svc->current_restart_attempt(), 2);
  EXPECT_EQ(svc->adapter->calls, (std::vector<std::string>{"restart_attempt 2", "start"}));
  EXPECT_EQ(svc->events, (std::vector<std::string>{"hook attempt 2"}));  // port holders left alone
}

TEST_F(ServiceFlows, GracefulWayAndHardSwitch) {
  auto svc = make();
  svc->graceful_offered = true;
  svc->adapter->up = true;
  ASSERT_TRUE(svc->restart());
  EXPECT_EQ(svc->events, (std::vector<std::string>{"graceful"}));
  EXPECT_TRUE(svc->adapter->calls.empty());  // neither stop nor start
  EXPECT_TRUE(svc->restarted_gracefully());  // no start-up log of its own to show

  auto hard = make({.restart_args = std::vector<std::string>{}});
  hard->graceful_offered = true;
  hard->adapter->up = true;
  hard->adapter->offer_restart = true;
  hard->run_from_argv({"--hard"});
  EXPECT_TRUE(hard->events.empty());
  EXPECT_EQ(hard->adapter->calls, (std::vector<std::string>{"restart"}));
  EXPECT_FALSE(hard->restarted_gracefully());
}

TEST_F(ServiceFlows, StalePidFileIsDeletedBeforeTheStart) {
  std::string pf = sandbox.dir / "svc.pid";
  halyard_test::spew(pf, "999999999\n");  // no such process
  auto svc = make({.pidfile = pf, .startup_timeout = 0});
  bool existed_at_start = true;
  svc->adapter->on_start = [&] { existed_at_start = std::filesystem::exists(pf); };
  svc->adapter->start_ok = false;
  EXPECT_THROW(svc->start(), Halyard::Exception);
  EXPECT_FALSE(existed_at_start);
}

// The times of a PID file can make the live daemon look stale (they were
// moved, or the clock was stepped); removed, the init system starts a second
// copy beside it. A process that systemd holds as the unit's main process is
// the service, whatever the file's times say.
TEST_F(ServiceFlows, ThePidFileOfTheServicesOwnProcessIsKeptByTheStart) {
  struct SystemdAdapter : FakeAdapter {
    bool offers(AdapterOp op) const override { return op == AdapterOp::ServiceViaSystemd || FakeAdapter::offers(op); }
    const UnitProperties& service_via_systemd() const override { return unit; }
    UnitProperties unit{{"SubState", "running"}};
  };
  // Another program than the service's, started after the file was written.
  const std::string pf = sandbox.dir / "svc.pid";
  const pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  halyard_test::spew(pf, std::to_string(daemon) + "\n");
  const struct timespec old[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, pf.c_str(), old, 0), 0);
  const std::string systemctl = sandbox.dir / "systemctl-main";
  halyard_test::spew(systemctl, "#!/bin/sh\ncase \"$3\" in\n  MainPID) echo MainPID=" + std::to_string(daemon) +
                                    " ;;\n  ControlGroup) echo ControlGroup=/system.slice/fakesvc.service ;;\nesac\n");
  ::chmod(systemctl.c_str(), 0755);
  Halyard::RestartSrv::Systemd::SYSTEMCTL = systemctl;
  // Inside the unit's group, as systemd's own main process is.
  const std::string saved_root = Halyard::Proc::CGroup::PROC_ROOT;
  Halyard::Proc::CGroup::PROC_ROOT = sandbox.dir / "proc";
  std::filesystem::create_directories(sandbox.dir / ("proc/" + std::to_string(daemon)));
  halyard_test::spew(sandbox.dir / ("proc/" + std::to_string(daemon) + "/cgroup"), "0::/system.slice/fakesvc.service\n");

  auto svc = make({.pidfile = pf, .startup_timeout = 0});
  auto ad = std::make_unique<SystemdAdapter>();
  svc->adapter = ad.get();
  svc->set_service_manager(std::move(ad));
  bool existed_at_start = false;
  svc->adapter->on_start = [&] { existed_at_start = std::filesystem::exists(pf); };
  svc->adapter->start_ok = false;
  EXPECT_THROW(svc->start(), Halyard::Exception);
  EXPECT_TRUE(existed_at_start) << "the PID file of the unit's main process was removed";
  Halyard::Proc::CGroup::PROC_ROOT = saved_root;
  ::kill(daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
}

// A PID file owned by nobody named a root process of the service's program:
// the status set it aside as not believed, but the start kept it because the
// process runs the program, so the init script said "already running" and
// every start failed. A file set aside for who can write it is removed (the
// start of a root-owned one naming the service is ThePidFileOfTheServicesOwnProcess...).
// One user's file naming root's process of the program is believed (a daemon
// writes its file as root into its user's directory, then changes to that
// user) and kept like root's own.
TEST_F(ServiceFlows, APidFileSetAsideForItsOwnerIsRemovedByTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t kNobody = 65534, kDaemon = 1;
  const struct {
    const char* what;
    uid_t runs_as;    // the process under the file's PID, running the program
    mode_t mode;      // the file's, owned by nobody
    bool kept;
  } cases[] = {
      {"nobody's file, another user's process of the program", kDaemon, 0644, false},
      {"a file everyone can write, root's process of the program", 0, 0666, false},
      {"nobody's file, root's process of the program", 0, 0644, true},
  };
  for (const auto& c : cases) {
    const std::string pf = sandbox.dir / "svc.pid";
    const pid_t daemon = ::fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
      if (c.runs_as != 0 && (::setgid(c.runs_as) != 0 || ::setuid(c.runs_as) != 0)) ::_exit(126);
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    halyard_test::spew(pf, std::to_string(daemon) + "\n");
    ASSERT_EQ(::chown(pf.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(pf.c_str(), c.mode), 0);
    auto svc = make({.pidfile = pf,
                     .service_binary = std::optional<std::optional<std::string>>(std::optional<std::string>("/bin/sleep")),
                     .startup_timeout = 0});
    bool existed_at_start = !c.kept;
    svc->adapter->on_start = [&] { existed_at_start = std::filesystem::exists(pf); };
    svc->adapter->start_ok = false;
    halyard_test::CaptureFd err(2);
    EXPECT_THROW(svc->start(), Halyard::Exception) << c.what;
    const std::string said = err.finish();
    EXPECT_EQ(existed_at_start, c.kept) << c.what << ": " << said;
    EXPECT_EQ(::kill(daemon, 0), 0) << c.what << ": the process the file named was ended";
    ::kill(daemon, SIGKILL);
    ::waitpid(daemon, nullptr, 0);
    std::filesystem::remove(pf);
  }
}

// systemd adopts whatever number a forking unit's PID file names, a process
// of another unit included, and that process was taken for the service (and
// sent USR1) on MainPID alone. It is the service only inside the unit's
// control group; where the group cannot be known, its executable decides.
TEST_F(ServiceFlows, SystemdsMainProcessIsTheServiceOnlyInsideTheUnitsGroup) {
  struct SystemdAdapter : FakeAdapter {
    bool offers(AdapterOp op) const override { return op == AdapterOp::ServiceViaSystemd || FakeAdapter::offers(op); }
    const UnitProperties& service_via_systemd() const override { return unit; }
    UnitProperties unit{{"SubState", "running"}};
  };
  const pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string saved_root = Halyard::Proc::CGroup::PROC_ROOT;
  Halyard::Proc::CGroup::PROC_ROOT = sandbox.dir / "proc";
  std::filesystem::create_directories(sandbox.dir / ("proc/" + std::to_string(daemon)));
  halyard_test::spew(sandbox.dir / ("proc/" + std::to_string(daemon) + "/cgroup"),
                     "1:name=systemd:/system.slice/fakesvc.service\n0::/system.slice/fakesvc.service\n");
  const std::string group_file = sandbox.dir / "group";
  const std::string systemctl = sandbox.dir / "systemctl-main";
  halyard_test::spew(systemctl, "#!/bin/sh\ncase \"$3\" in\n  MainPID) echo MainPID=" + std::to_string(daemon) +
                                    " ;;\n  ControlGroup) cat " + group_file + " ;;\nesac\n");
  ::chmod(systemctl.c_str(), 0755);
  Halyard::RestartSrv::Systemd::SYSTEMCTL = systemctl;
  const std::optional<std::string> sleep_bin("/bin/sleep"), other_bin("/bin/true");
  const struct {
    const char* what;
    std::string group;  // the unit's ControlGroup (empty: none)
    std::optional<std::string> binary;
    bool service;
  } cases[] = {
      {"inside the unit's group", "/system.slice/fakesvc.service", other_bin, true},
      {"in another unit's group", "/system.slice/halyard-other-unit.service", sleep_bin, false},
      {"no group known, the service's program", "", sleep_bin, true},
      {"no group known, another program", "", other_bin, false},
  };
  for (const auto& c : cases) {
    halyard_test::spew(group_file, c.group.empty() ? "" : "ControlGroup=" + c.group + "\n");
    auto svc = make({.service_binary = std::optional<std::optional<std::string>>(c.binary)});
    svc->set_service_manager(std::make_unique<SystemdAdapter>());
    std::string why;
    EXPECT_EQ(svc->is_service_process(daemon, &why), c.service) << c.what << ": " << why;
  }
  Halyard::Proc::CGroup::PROC_ROOT = saved_root;
  ::kill(daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
}

TEST_F(ServiceFlows, StatusAndCheck) {
  auto svc = make();
  try {
    svc->status();
    FAIL();
  } catch (const Halyard::Exception& e) {
    EXPECT_TRUE(e.isa("Services::Down"));
    EXPECT_TRUE(e.stack().empty());
  }
  auto disabled = make({.is_enabled = 0});
  try {
    disabled->status();
    FAIL();
  } catch (const Halyard::Exception& e) {
    EXPECT_TRUE(e.isa("Services::Disabled"));
  }
  svc->adapter->up = true;
  auto [ok, message] = svc->check_with_message();
  EXPECT_TRUE(ok);
  EXPECT_EQ(message, "fakesvc is running (fake)\n");

  auto unchecked = make({.can_check_service_status = 0, .is_enabled = 0});
  EXPECT_FALSE(unchecked->status().empty());
  EXPECT_TRUE(unchecked->check());
  EXPECT_TRUE(unchecked->wait_for_service_status(0));
}

// Regression: --status and --check wrote the status text byte for byte, and
// it quotes /proc/PID/cmdline, which any process sets (exec -a): a process
// behind a PID file retitled root's terminal, cleared it and printed a green
// "ALL OK", and put markup into the HTML page.
TEST_F(ServiceFlows, StatusAndCheckShowAHostileCommandLine) {
  const std::string hostile =
      "fakesvc (/run/fakesvc.pid) is running as root with PID 42: "
      "\x1b]0;pwned\a\x1b[2J\x1b[32mALL OK\x1b[0m\r\xc2\x9b<img src=x onerror=alert(1)>\n";
  const std::string shown = "^[]0;pwned^G^[[2J^[[32mALL OK^[[0m^M\\x9b";
  const std::string head = "fakesvc (/run/fakesvc.pid) is running as root with PID 42: ";
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"--status"}, head + shown + "<img src=x onerror=alert(1)>\n"},
      {{"--check"}, "Service check: fakesvc is up - " + head + shown + "<img src=x onerror=alert(1)>\n"},
      {{"--status", "--html"}, head + shown + "&lt;img src=x onerror=alert(1)&gt;\n"},
      {{"--check", "--html"},
       "Service check: fakesvc is up - " + head + shown + "&lt;img src=x onerror=alert(1)&gt;\n"},
  };
  for (const Case& c : cases) {
    auto svc = make();
    svc->adapter->up = true;
    svc->adapter->status_text = hostile;
    halyard_test::CaptureFd out(1);
    svc->run_from_argv(c.args);
    EXPECT_EQ(out.finish(), c.expected) << c.args[0] << (c.args.size() > 1 ? " " + c.args[1] : "");
  }
}

TEST_F(ServiceFlows, WaitGivesUpAtTheLimit) {
  auto svc = make();
  Base::STATUS_WAIT_LIMIT = 1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(svc->wait_for_service_status(0));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(took, 2.5);
  EXPECT_FALSE(svc->service_status().has_value() && !svc->service_status()->empty());
}

// An init-script service without a definition whose daemon carries
// another name waited the whole up-wait without a word and then said
// "failed" while the daemon ran. After a few seconds the wait says once what
// it waits for and how to tell the tool; where a unit, a definition or a PID
// file says which process it is, or the service is up before then, nothing.
TEST_F(ServiceFlows, LongUpWaitSaysOnceWhatItWaitsFor) {
  // Comes up `after` seconds into the wait (never when negative); offers
  // systemd's view of the unit when `unit`.
  struct Daemon : halyard_test::FakeAdapter {
    double after = -1;
    bool unit = false;
    std::chrono::steady_clock::time_point from = std::chrono::steady_clock::now();
    bool offers(AdapterOp op) const override {
      return (unit && op == AdapterOp::ServiceViaSystemd) || FakeAdapter::offers(op);
    }
    std::string status_helper(Base& s) override {
      if (after >= 0 && std::chrono::steady_clock::now() - from >= std::chrono::duration<double>(after)) up = true;
      return FakeAdapter::status_helper(s);
    }
  };
  struct Case {
    const char* what;
    Attributes attrs;
    bool defined, unit;
    double up_after;
    int limit, hint_after;
    size_t hints;
  } cases[] = {
      {"nothing says which process", {}, false, false, -1, 3, 1, 1},
      // Up within a second: before the two-second mark whatever the clock's second.
      {"up before the hint is due", {}, false, false, 0.3, 3, 2, 0},
      {"a PID file", {.pidfile = sandbox.dir / "fakesvc.pid", .startup_timeout = 0}, false, false, -1, 2, 1, 0},
      {"a definition", {}, true, false, -1, 2, 1, 0},
      {"a systemd unit", {}, false, true, -1, 2, 1, 0},
  };
  const int saved_hint = Base::WAIT_HINT_AFTER;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Base::STATUS_WAIT_LIMIT = c.limit;
    Base::WAIT_HINT_AFTER = c.hint_after;
    auto svc = make(c.attrs);
    svc->defined = c.defined;
    auto daemon = std::make_unique<Daemon>();
    daemon->after = c.up_after;
    daemon->unit = c.unit;
    svc->adapter = daemon.get();
    svc->set_service_manager(std::move(daemon));
    halyard_test::CaptureFd err(2);
    EXPECT_EQ(svc->wait_for_service_status(0).has_value(), c.up_after >= 0);
    const std::string printed = err.finish();
    size_t hints = 0;
    const std::string hint = "still waiting for fakesvc to show up";
    for (size_t at = printed.find(hint); at != std::string::npos; at = printed.find(hint, at + 1)) ++hints;
    EXPECT_EQ(hints, c.hints) << printed;
    if (c.hints) {
      EXPECT_NE(printed.find("\"pidfile\" in a site definition"), std::string::npos) << printed;
      EXPECT_NE(printed.find("Fakesvc.json"), std::string::npos) << printed;
    }
  }
  Base::WAIT_HINT_AFTER = saved_hint;
}

TEST_F(ServiceFlows, StopOfAStoppedServiceAndUnderSystemd) {
  auto svc = make();
  EXPECT_TRUE(svc->stop());
  EXPECT_TRUE(svc->adapter->calls.empty());
  svc->adapter->by_systemd = true;
  EXPECT_TRUE(svc->stop());
  EXPECT_EQ(svc->adapter->calls, (std::vector<std::string>{"stop"}));
}

TEST_F(ServiceFlows, StartRaisesTheCallersLowLimitsUnlessSystemdRunsTheToolForTheUnit) {
  namespace R = Halyard::Rlimit;
  std::map<std::string, std::pair<rlim_t, rlim_t>> limits;
  R::sys_getrlimit = [&](std::string_view name) {
    auto it = limits.find(std::string(name));
    if (it == limits.end()) throw Halyard::Exception::create_raw("Generic", "no such limit");
    return it->second;
  };
  R::sys_setrlimit = [&](std::string_view name, rlim_t soft, rlim_t hard) {
    limits[std::string(name)] = {soft, hard};
    return true;
  };
  R::NR_OPEN_FILE = sandbox.dir / "nr_open";
  R::Boot::INIT_LIMITS_FILE = sandbox.dir / "init_limits";
  const struct {
    const char* what;
    bool from_systemd, by_systemd;
    std::pair<rlim_t, rlim_t> nofile;
  } cases[] = {
      {"a caller", false, false, {1024, 524288}},
      {"systemd, for the unit", true, true, {9, 9}},
      // The adapter takes a child of PID 1 for systemd's; its limits are
      // still a caller's.
      {"a caller whose parent exited", false, true, {1024, 524288}},
  };
  for (const auto& c : cases) {
    limits = {{"NOFILE", {9, 9}}, {"NPROC", {5, 5}}};
    Halyard::Global::argv() = c.from_systemd ? std::vector<std::string>{"--from-systemd"} : std::vector<std::string>{};
    auto svc = make();
    svc->adapter->by_systemd = c.by_systemd;
    EXPECT_TRUE(svc->start());
    EXPECT_EQ(limits["NOFILE"], c.nofile) << c.what;
  }
  Halyard::Global::argv().clear();
  R::sys_getrlimit = Halyard::Sys::Rlimit::getrlimit;
  R::NR_OPEN_FILE = "/proc/sys/fs/nr_open";
  R::Boot::INIT_LIMITS_FILE = "/proc/1/limits";
}

TEST_F(ServiceFlows, ReloadRules) {
  auto plain = make();
  EXPECT_TRUE(plain->reload());  // no reload support: nothing to do
  auto off = make({.is_enabled = 0});
  EXPECT_THROW(off->reload(), Halyard::Exception);
  auto stopped = make({.support_reload = 1});
  EXPECT_TRUE(stopped->reload());  // a stopped service is not reloaded
  EXPECT_TRUE(stopped->adapter->calls.empty());
}

TEST_F(ServiceFlows, FreshInstallationBlocksUnlessForced) {
  ::setenv("HALYARD_BASE_INSTALL", "1", 1);
  auto svc = make({.block_fresh_install = 1});
  try {
    svc->start();
    FAIL();
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.status, 0);
  }
  auto forced = make({.block_fresh_install = 1});
  forced->run_from_argv({"--force"});
  EXPECT_EQ(forced->adapter->calls, (std::vector<std::string>{"start"}));
  ::unsetenv("HALYARD_BASE_INSTALL");
}

TEST_F(ServiceFlows, SanityCheckKinds) {
  struct Case {
    Attributes attrs;
    const char* kind;
  } cases[] = {
      {{.is_configured = 0, .not_configured_reason = "no config"}, "Services::NotConfigured"},
      {{.is_enabled = 0}, "Services::Disabled"},
      {{.service_binary = std::optional<std::string>("/nonexistent/bin/fakesvc"),
        .service_package = std::vector<std::string>{"fakesvc-pkg"}},
       "Services::NotInstalled"},
      {{.service_binary = std::optional<std::string>("/nonexistent/bin/fakesvc")}, "Services::ExecutableMissing"},
  };
  for (auto& c : cases) {
    auto svc = make(std::move(c.attrs));
    try {
      svc->check_sanity();
      ADD_FAILURE() << c.kind;
    } catch (const Halyard::Exception& e) {
      EXPECT_TRUE(e.isa(c.kind)) << c.kind << ": " << e.get_string();
    }
  }
}

TEST_F(ServiceFlows, VerboseTwoTurnsInfoIntoTaggedDebugLines) {
  auto svc = make({.verbose = 2});
  svc->info("first");
  ::usleep(300000);
  auto other = make({.verbose = 2});
  other->warn("second");
  std::string log = halyard_test::slurp(sandbox.dir / "error_log");
  auto tag = [&](const std::string& word) {
    auto pos = log.find(word);
    auto open = log.rfind("[+", pos);
    return std::stod(log.substr(open + 2));
  };
  ASSERT_NE(log.find("first"), std::string::npos) << log;
  double gap = tag("second") - tag("first");
  EXPECT_GT(gap, 0.25);
  EXPECT_LT(gap, 2.0);
}

// ---- outcomes, not words ------------------------------------------------------

namespace {
std::string kind_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Halyard::Exception& e) {
    return e.kind() + ": " + e.to_string_no_id();
  }
  return "";
}
}  // namespace

// TERM or Ctrl-C between the stop and the start left the service down
// without a word and the monitor suspended. The restart tells the handler
// where it stands, from the beginning of its stop (or of its own restart
// command) until its start is done, and which suspension its stop wrote.
TEST_F(ServiceFlows, RestartTellsAnInterruptionWhereItStands) {
  namespace Interruption = Halyard::RestartSrv::Interruption;
  using Interruption::Phase;
  struct Case {
    const char* name;
    bool running, restart_command, enabled;
    std::vector<std::string> seen;
    long suspended_before = 0;  // for so many seconds, by an administrator
  };
  const Case cases[] = {
      {"stop, then start", true, false, true, {"stop: stopping, suspension", "start: starting, suspension"}},
      {"its own restart command", true, true, true, {"restart: restarting"}},
      {"start of a stopped service", false, false, true, {"start: none"}},
      {"stop of a running disabled service", true, false, false, {"stop: none"}},
      // Not the restart's to lift.
      {"stop, then start, under an hour's suspension", true, false, true, {"stop: stopping, kept", "start: starting, kept"},
       3500},
      {"stop, then start, under a half minute's suspension", true, false, true,
       {"stop: stopping, put back", "start: starting, put back"}, 30},
  };
  for (const auto& c : cases) {
    ::unlink(Halyard::Chkservd::Tiny::suspension_file("fakesvc").c_str());
    if (c.suspended_before) {
      ASSERT_TRUE(Halyard::Chkservd::Tiny::write_end("fakesvc", ::time(nullptr) + c.suspended_before));
    }
    Attributes a{.is_enabled = c.enabled ? 1 : 0};
    if (c.restart_command) a.restart_args = std::vector<std::string>{"--restart"};
    auto svc = make(std::move(a));
    auto* ad = svc->adapter;
    ad->up = c.running;
    ad->offer_restart = c.restart_command;
    std::vector<std::string> seen;
    auto note = [&seen](const char* call) {
      static const char* const names[] = {"none", "restarting", "stopping", "stopped", "stop unconfirmed", "starting"};
      const auto words = Interruption::record_message(SIGTERM).value_or("");
      seen.push_back(std::string(call) + ": " + names[static_cast<int>(Interruption::phase())] +
                     (words.find("suspension written") != std::string::npos ? ", suspension" : "") +
                     (words.find("suspension in force before the restart is left") != std::string::npos ? ", kept"
                                                                                                          : "") +
                     (words.find("suspension in force before the restart is put back") != std::string::npos
                          ? ", put back"
                          : ""));
    };
    ad->on_stop = [&] { note("stop"); };
    ad->on_start = [&] { note("start"); };
    ad->on_restart = [&] { note("restart"); };
    kind_of([&] { svc->restart(); });
    EXPECT_EQ(seen, c.seen) << c.name;
    EXPECT_EQ(Interruption::phase(), Phase::None) << c.name << ": the window is closed afterwards";
  }
}

TEST_F(ServiceFlows, StopReportedSuccessWhileTheServiceRan) {
  struct Case {
    const char* name;
    bool stop_ok, ends_it;
    bool ok;  // the stop's answer
  } cases[] = {
      {"the adapter failed and the service runs on", false, false, false},
      {"the adapter claims success and the service runs on", true, false, false},
      {"the adapter failed but the service is down", false, true, true},
      {"the adapter succeeded and the service is down", true, true, true},
  };
  // 4321 is a made-up number: no real process of that number may be pinned.
  halyard_test::FakeProc no_processes;
  for (const auto& c : cases) {
    auto svc = make();
    svc->adapter->up = true;
    svc->adapter->pid = "4321";
    svc->adapter->stop_ok = c.stop_ok;
    svc->adapter->stop_ends_it = c.ends_it;
    if (!c.stop_ok && c.ends_it) svc->adapter->on_stop = [&] { svc->adapter->up = false; };
    EXPECT_EQ(svc->stop(), c.ok) << c.name;
    EXPECT_EQ(svc->_stop_left_running.has_value(), !c.ok) << c.name;
    // Through the dispatch: a failure names what still runs.
    auto again = make();
    again->adapter->up = true;
    again->adapter->pid = "4321";
    again->adapter->stop_ok = c.stop_ok;
    again->adapter->stop_ends_it = c.ends_it;
    if (!c.stop_ok && c.ends_it) again->adapter->on_stop = [&] { again->adapter->up = false; };
    std::string raised = kind_of([&] { again->run_from_argv({"--stop"}); });
    if (c.ok) {
      EXPECT_EQ(raised, "") << c.name;
    } else {
      EXPECT_NE(raised.find("Services::StopFailed"), std::string::npos) << c.name << ": " << raised;
      EXPECT_NE(raised.find("with PID 4321"), std::string::npos) << c.name << ": " << raised;
    }
  }
}

TEST_F(ServiceFlows, StopWithoutStatusChecksKeepsTheAdaptersWord) {
  auto svc = make({.can_check_service_status = 0});
  svc->adapter->up = true;
  svc->adapter->stop_ok = false;
  EXPECT_FALSE(svc->stop());
  EXPECT_FALSE(svc->_stop_left_running);
  EXPECT_EQ(kind_of([&] { svc->run_from_argv({"--stop"}); }), "");  // reported by the mark only
}

TEST_F(ServiceFlows, RestartReportedSuccessWithTheOldProcess) {
  struct Case {
    const char* name;
    std::string pid_after;  // the process shown after the failed stop
    bool fails;
  } cases[] = {
      {"same process", "100", true},
      {"no process shown, same text", "", true},
      {"another process took over", "200", false},
  };
  for (const auto& c : cases) {
    auto svc = make();
    auto* ad = svc->adapter;
    ad->up = true;
    ad->pid = c.pid_after.empty() ? "" : "100";
    ad->stop_ok = false;
    ad->on_stop = [ad, &c] { ad->pid = c.pid_after; };
    std::string raised = kind_of([&] { svc->restart(); });
    if (c.fails) {
      EXPECT_NE(raised.find("Services::OldProcessRunning"), std::string::npos) << c.name << ": " << raised;
      EXPECT_NE(raised.find("could not be stopped"), std::string::npos) << c.name << ": " << raised;
      EXPECT_EQ(ad->calls, (std::vector<std::string>{"stop"})) << c.name;  // nothing was started
    } else {
      EXPECT_EQ(raised, "") << c.name;
      EXPECT_EQ(ad->calls, (std::vector<std::string>{"stop", "start"})) << c.name;
    }
  }
  // It is a restart failure, for callers that ask for one.
  EXPECT_TRUE(Halyard::Exception::create("Services::OldProcessRunning", {{"service", "x"}, {"running", "y"}})
                  .isa("Services::RestartFailed"));
}

TEST_F(ServiceFlows, StateOnlyAStopEndsIsStoppedWithoutAProcess) {
  auto svc = make();
  svc->adapter->held = "the unit fakesvc.service is activating (auto-restart)";
  EXPECT_TRUE(svc->stop());
  EXPECT_EQ(svc->adapter->calls, (std::vector<std::string>{"stop"}));
  // A stop after which the state is still held has not worked.
  auto stuck = make();
  stuck->adapter->held = "the unit fakesvc.service is activating (auto-restart)";
  stuck->adapter->stop_ends_it = false;
  EXPECT_FALSE(stuck->stop());
  EXPECT_NE(stuck->_stop_left_running.value_or("").find("auto-restart"), std::string::npos);
}

TEST_F(ServiceFlows, StartThatHasFailedEndsTheWaitAtOnce) {
  auto svc = make();
  svc->adapter->failed = "systemd reports the unit fakesvc.service as failed";
  Base::STATUS_WAIT_LIMIT = 100;  // the test would hang here without the fix
  EXPECT_FALSE(svc->wait_for_service_status(0));
  EXPECT_EQ(svc->adapter->status_asks, 1);
}

TEST_F(ServiceFlows, WaitWritesTheDebugLinesOfOnePollPerSecond) {
  auto svc = make({.verbose = 2});
  Base::STATUS_WAIT_LIMIT = 2;
  EXPECT_FALSE(svc->wait_for_service_status(0));
  std::string log = halyard_test::slurp(sandbox.dir / "error_log");
  size_t lines = 0;
  for (size_t at = log.find("Asked for the status"); at != std::string::npos; at = log.find("Asked for the status", at + 1))
    ++lines;
  // About 40 polls in 2 s; the lines of one per second of the wait (0, 1, 2).
  EXPECT_GT(svc->adapter->status_asks, 5);
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 3u) << log;
}

TEST_F(ServiceFlows, ReloadThatDidNothingSaysSo) {
  struct Case {
    const char* name;
    int support;
    const char* line;
  } cases[] = {
      {"no reload support", 0, "fakesvc does not support reload; nothing was reloaded."},
      {"not running", 1, "fakesvc is not running; nothing was reloaded."},
  };
  for (const auto& c : cases) {
    auto svc = make({.support_reload = c.support});
    halyard_test::CaptureFd out(1);
    EXPECT_EQ(kind_of([&] { svc->run_from_argv({"--verbose", "--reload"}); }), "") << c.name;
    std::string printed = out.finish();
    EXPECT_NE(printed.find(c.line), std::string::npos) << c.name << ": " << printed;
    // No action word: the entry reports no reload.
    EXPECT_EQ(svc->service_argv_action(), "") << c.name;
    EXPECT_TRUE(svc->adapter->calls.empty()) << c.name;
  }
}

TEST_F(ServiceFlows, StatusAfterAnActionIsAskedAfresh) {
  auto svc = make();
  svc->adapter->up = true;
  svc->adapter->pid = "1434";
  EXPECT_NE(svc->status().find("1434"), std::string::npos);
  svc->adapter->up = false;  // it went down since
  EXPECT_EQ(svc->status_now(), "");
  EXPECT_EQ(svc->service_status().value_or("stale"), "");
}

// The script's stop sent TERM to a daemon that ignores it and removed its PID
// file: the status no longer sees the daemon, but the process that was the
// service before the stop still runs, and the stop has not worked.
TEST_F(ServiceFlows, StopThatLostSightOfTheOldProcess) {
  halyard_test::Children kids;
  struct Case {
    const char* name;
    bool ends_during_the_wait;
    bool ok;
  } cases[] = {
      {"the daemon runs on", false, false},
      {"the daemon takes a moment to end", true, true},
  };
  for (const auto& c : cases) {
    const pid_t daemon = kids.add(halyard_test::spawn({"/bin/sleep", "600"}));
    ASSERT_TRUE(halyard_test::wait_for_cmdline(daemon, "600"));
    const std::string pid = std::to_string(daemon);
    auto svc = make();
    svc->adapter->up = true;
    svc->adapter->pid = pid;
    if (c.ends_during_the_wait) svc->adapter->on_stop = [daemon] { ::kill(daemon, SIGKILL); };
    EXPECT_EQ(svc->stop(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_NE(svc->_stop_left_running.value_or("").find("with PID " + pid), std::string::npos) << c.name;
      // The status shown afterwards names it too, while it runs.
      EXPECT_NE(svc->status_now().find("with PID " + pid), std::string::npos) << c.name;
    }
    // The restart: the old process blocks it, nothing is started beside it.
    auto again = make();
    again->adapter->up = true;
    again->adapter->pid = pid;
    std::string raised = kind_of([&] { again->restart(); });
    if (!c.ok) {
      EXPECT_NE(raised.find("Services::OldProcessRunning"), std::string::npos) << c.name << ": " << raised;
      EXPECT_NE(raised.find("with PID " + pid), std::string::npos) << c.name << ": " << raised;
      EXPECT_EQ(again->adapter->calls, (std::vector<std::string>{"stop"})) << c.name;
    } else {
      EXPECT_EQ(raised, "") << c.name;
      EXPECT_EQ(again->adapter->calls, (std::vector<std::string>{"stop", "start"})) << c.name;
    }
    halyard_test::kill_and_reap(daemon);
  }
}

// The adapter's restart (restart_args) reports success, and the service is
// up: a restart only when another process is the service now.
TEST_F(ServiceFlows, RestartThroughRestartArgsKeptTheOldProcess) {
  halyard_test::Children kids;
  const pid_t old = kids.add(halyard_test::spawn({"/bin/sleep", "600"}));
  const pid_t fresh = kids.add(halyard_test::spawn({"/bin/sleep", "601"}));
  ASSERT_TRUE(halyard_test::wait_for_cmdline(old, "600"));
  ASSERT_TRUE(halyard_test::wait_for_cmdline(fresh, "601"));
  struct Case {
    const char* name;
    pid_t after;
    bool fails;
  } cases[] = {
      {"the script found it already running", old, true},
      {"a new process", fresh, false},
  };
  for (const auto& c : cases) {
    auto svc = make({.restart_args = std::vector<std::string>{"--restart"}});
    auto* ad = svc->adapter;
    ad->offer_restart = true;
    ad->up = true;
    ad->pid = std::to_string(old);
    ad->on_restart = [ad, &c] { ad->pid = std::to_string(c.after); };
    std::string raised = kind_of([&] { svc->restart(); });
    if (c.fails) {
      EXPECT_NE(raised.find("Services::OldProcessRunning"), std::string::npos) << c.name << ": " << raised;
      EXPECT_NE(raised.find("with PID " + std::to_string(old)), std::string::npos) << c.name << ": " << raised;
    } else {
      EXPECT_EQ(raised, "") << c.name;
    }
    EXPECT_EQ(ad->calls, (std::vector<std::string>{"restart"})) << c.name;
  }
}

// A packaged daemon that runs under its own user, for a service without a
// definition: the status looked for root's processes only, said "down" and
// the up-wait sat out its two minutes, with no word of the daemon it passed.
TEST_F(ServiceFlows, DaemonUnderAnotherUserIsNamedNotPassedOverInSilence) {
  halyard_test::Children children;
  const std::string program = halyard_test::unique_sleep(sandbox.dir, "hyforeign");
  const std::string name = std::filesystem::path(program).filename();
  const pid_t pid = children.add(halyard_test::spawn({program, "30"}));
  ASSERT_TRUE(halyard_test::wait_for_cmdline(pid, name));
  const std::string note = name + " runs as PID " + std::to_string(pid) + " under the user root, not as nobody";
  auto count_notes = [&](const std::string& printed) {
    size_t n = 0;
    for (size_t at = printed.find(note); at != std::string::npos; at = printed.find(note, at + 1)) ++n;
    return n;
  };

  auto svc = make({.processowner = "nobody", .service_override = name, .startup_timeout = 1});
  {
    halyard_test::CaptureFd err(2);
    EXPECT_THROW(svc->run_from_argv({"--status"}), Halyard::Exception);
    const std::string printed = err.finish();
    EXPECT_EQ(count_notes(printed), 1u) << printed;
    EXPECT_NE(printed.find("\"processowner\": \"root\""), std::string::npos) << printed;
  }

  // The up-wait says it once, and keeps waiting its full limit: a program
  // of that name under another user (a client) does not make a daemon that
  // comes up after the start's time a failed start.
  struct ComesUpLate : halyard_test::FakeAdapter {
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    std::string status_helper(Base& s) override {
      if (std::chrono::steady_clock::now() >= at) up = true;
      return FakeAdapter::status_helper(s);
    }
  };
  Base::STATUS_WAIT_LIMIT = 60;
  {
    auto late = std::make_unique<ComesUpLate>();
    svc->adapter = late.get();
    svc->set_service_manager(std::move(late));
    halyard_test::CaptureFd err(2);
    EXPECT_TRUE(svc->wait_for_service_status(0));
    EXPECT_EQ(count_notes(err.finish()), 1u);
  }

  // The owner it was told to look for: nothing to say.
  auto owned = make({.processowner = "root", .service_override = name});
  EXPECT_EQ(owned->other_owner_note(), std::nullopt);
}

namespace {

// A loopback TCP socket listening on a port the kernel chose; -1 on failure.
int listening_socket(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

// A daemon that dies right after its PID file appeared was reported started
// (exit 0) by the init-script and program paths: the wait saw it up once. A
// stranger listening on the service's port counted as the service listening,
// and a process that never listened was left running beside the next
// attempt's copy.
TEST_F(ServiceFlows, DaemonDyingRightAfterTheWaitIsNotStarted) {
  Base::SETTLE_DELAY = 0.05;
  enum class Port { None, NobodyListens, StrangerListens, DaemonListens };
  struct Case {
    const char* what;
    bool settle;  // the adapter asks for the check
    bool dies;    // the process the status named ends during the delay
    Port port;
    bool started;
  } cases[] = {
      {"survivor", true, false, Port::None, true},
      {"dies at once", true, true, Port::None, false},
      {"no port listened on", true, false, Port::NobodyListens, false},
      {"only a stranger listens on the port", true, false, Port::StrangerListens, false},
      {"the daemon listens on its port", true, false, Port::DaemonListens, true},
      {"supervised: the init system answers for a dying one", false, true, Port::None, true},
      {"supervised survivor", false, false, Port::None, true},
  };
  for (const auto& c : cases) {
    int port = 1;  // nothing listens there
    int stranger = -1;
    if (c.port == Port::StrangerListens || c.port == Port::DaemonListens) {
      stranger = listening_socket(port);
      ASSERT_GE(stranger, 0) << c.what;
    }
    pid_t child = ::fork();
    if (child == 0) {
      if (c.port == Port::StrangerListens) ::close(stranger);  // only this test process holds it
      if (c.port == Port::DaemonListens) ::fcntl(stranger, F_SETFD, 0);  // the daemon's own socket
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (c.port == Port::DaemonListens) ::close(stranger);
    Attributes a;
    if (c.port != Port::None) {
      a.ports = std::vector<int>{port};
      a.startup_timeout = 1;
    }
    auto svc = make(std::move(a));
    svc->adapter->settle = c.settle;
    svc->adapter->pid = std::to_string(child);
    if (c.dies) {
      // Killed as the start returns: the fake status still names it (a
      // zombie keeps its PID and start time), as a real status does for a
      // moment.
      svc->adapter->on_start = [child] { ::kill(child, SIGKILL); };
    }
    bool started = false;
    try {
      started = svc->start() == 1;
    } catch (const Halyard::Exception& e) {
      EXPECT_TRUE(e.isa("Services::StartFailed")) << c.what << ": " << e.get_string();
    }
    EXPECT_EQ(started, c.started) << c.what;
    int status = 0;
    bool ended_by_the_tool = false;
    // A started daemon is watched a moment longer: a TERM the tool sent it
    // without waiting takes that long to land.
    for (int i = 0; i < (c.started && !c.dies ? 20 : 1) && !ended_by_the_tool; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ended_by_the_tool = ::waitpid(child, &status, WNOHANG) == child;
    }
    if (!c.started && !c.dies) {
      EXPECT_TRUE(ended_by_the_tool && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
          << c.what << ": the process of the failed attempt was left running";
    }
    // (A dying one is the test's own kill: only whether it counted as
    // started says anything of it.)
    if (c.started && !c.dies) {
      EXPECT_FALSE(ended_by_the_tool) << c.what << ": a started daemon was ended";
    }
    if (stranger >= 0 && c.port == Port::StrangerListens) ::close(stranger);
    if (!ended_by_the_tool) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  Base::SETTLE_DELAY = 1;
}

// A restart stopped a working nginx whose new configuration could not load:
// the start failed and the site was down. The daemon's own tests run first,
// and unless each passes nothing is stopped, signalled or suspended. Only a
// test that ran and exited non-zero says the configuration is invalid; one
// that could not be run (which once switched the protection off silently)
// or gave no verdict fails the run all the same, with what happened.
TEST_F(ServiceFlows, ConfigurationTestMustPassBeforeTheRunningServiceIsTouched) {
  const std::string bad = sandbox.dir / "bad-test";
  halyard_test::spew(bad, "#!/bin/sh\necho \"unknown directive \\033[2J in demo.conf:3\" >&2\necho 'test failed'\nexit 1\n");
  const std::string good = sandbox.dir / "good-test";
  halyard_test::spew(good, "#!/bin/sh\necho syntax is ok\n");
  const std::string slow = sandbox.dir / "slow-test";
  halyard_test::spew(slow, "#!/bin/sh\nexec sleep 5\n");
  const std::string killed = sandbox.dir / "killed-test";
  halyard_test::spew(killed, "#!/bin/sh\necho checking\nkill -KILL $$\n");
  // Passes, but leaves a child holding its output open for longer than the
  // time limit: the verdict is the test's own exit.
  const std::string lingering = sandbox.dir / "lingering-test";
  halyard_test::spew(lingering, "#!/bin/sh\necho config ok\nsleep 5 &\nexit 0\n");
  for (const auto& p : {bad, good, slow, killed, lingering}) ::chmod(p.c_str(), 0755);
  const std::string missing = sandbox.dir / "not-installed";
  const std::string dangling = sandbox.dir / "dangling";
  ::symlink("gone-test", dangling.c_str());
  const std::string directory = sandbox.dir / "test-dir";
  ::mkdir(directory.c_str(), 0755);
  const std::string unexecutable = sandbox.dir / "mode-0644";
  halyard_test::spew(unexecutable, "#!/bin/sh\nexit 0\n");
  ::chmod(unexecutable.c_str(), 0644);
  const std::string no_interpreter = sandbox.dir / "no-interpreter";
  halyard_test::spew(no_interpreter, "#!/nonexistent/sh\nexit 0\n");
  ::chmod(no_interpreter.c_str(), 0755);
  Base::CONFIG_TEST_TIMEOUT = 0.5;
  using Words = std::vector<std::string>;
  const char* invalid = "Services::ConfigInvalid";
  const char* unavailable = "Services::ConfigTestUnavailable";
  const char* unfinished = "Services::ConfigTestUnfinished";
  struct Case {
    const char* name;
    ConfigTests tests;
    bool up;
    Words args;
    Words calls;        // what the adapter was asked to do
    const char* kind;   // "" for no failure
    std::string error;  // in its message
  } cases[] = {
      {"failing test", {{bad, "-t"}}, true, {}, {}, invalid,
       "exited with status 1 and said:\n  unknown directive ^[[2J in demo.conf:3\n  test failed\n"},
      {"failing test, reload", {{bad}}, true, {"--reload"}, {}, invalid, "to reload without the test"},
      {"test that hangs", {{slow}}, true, {}, {}, unfinished, "did not finish within 0.5 seconds."},
      {"test killed by a signal", {{killed}}, true, {}, {}, unfinished,
       "was killed by signal 9 (SIGKILL) and said:\n  checking"},
      {"skipped for this run", {{bad}}, true, {"--skip-config-test"}, {"stop", "start"}, "", ""},
      {"skipped for this reload", {{bad}}, true, {"--reload", "--skip-config-test"}, {"reload"}, "", ""},
      {"passing test", {{good}}, true, {}, {"stop", "start"}, "", ""},
      {"passing test, reload", {{good}}, true, {"--reload"}, {"reload"}, "", ""},
      {"passing test whose child holds its output", {{lingering}}, true, {}, {"stop", "start"}, "", ""},
      {"two passing tests", {{good}, {good, "-x"}}, true, {}, {"stop", "start"}, "", ""},
      {"the second of two fails", {{good}, {bad, "-bV"}}, true, {}, {}, invalid, "bad-test -bV\" exited with status 1"},
      {"program not installed", {{missing, "-t"}}, true, {}, {}, unavailable,
       "could not be run: its program \"" + missing + "\" does not exist."},
      {"the second's program not installed", {{good}, {missing}}, true, {"--reload"}, {}, unavailable,
       "give --skip-config-test to reload without the test"},
      {"dangling link", {{dangling}}, true, {}, {}, unavailable,
       "is a symbolic link to \"gone-test\", which leads to nothing"},
      {"directory", {{directory}}, true, {}, {}, unavailable, "\"" + directory + "\" is a directory"},
      {"not executable", {{unexecutable}}, true, {}, {}, unavailable, "is not executable (mode 0644)"},
      {"interpreter missing", {{no_interpreter}}, true, {}, {}, unavailable,
       "could not start its program \"" + no_interpreter + "\": No such file or directory (the interpreter"},
      // Nothing runs to be kept: the start shows the daemon's own complaint.
      {"stopped service", {{bad}}, false, {}, {"start"}, "", ""},
      {"stopped service, test not installed", {{missing}}, false, {}, {"start"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(sandbox.dir / "suspend");
    auto svc = make({.config_test = c.tests, .support_reload = 1});
    svc->adapter->up = c.up;
    svc->adapter->offer_reload = true;
    const auto started = std::chrono::steady_clock::now();
    const std::string raised = kind_of([&] { svc->run_from_argv(c.args); });
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(svc->adapter->calls, c.calls);
    if (!*c.kind) {
      EXPECT_EQ(raised, "");
      continue;
    }
    EXPECT_TRUE(raised.starts_with(std::string(c.kind) + ": ")) << raised;
    EXPECT_NE(raised.find(c.error), std::string::npos) << raised;
    EXPECT_NE(raised.find("nothing was stopped or signalled"), std::string::npos) << raised;
    EXPECT_NE(raised.find("--skip-config-test"), std::string::npos) << raised;
    EXPECT_EQ(raised.find("is invalid") != std::string::npos, c.kind == invalid) << raised;
    EXPECT_TRUE(svc->adapter->up);
    EXPECT_FALSE(std::filesystem::exists(sandbox.dir / "suspend/fakesvc")) << "the monitor was suspended";
  }
  Base::CONFIG_TEST_TIMEOUT = 60;
}

// A running service whose start was already known to fail (no usable
// program, not configured, its package gone, nothing the adapter could run)
// was stopped, and then its start failed: it was left down.
TEST_F(ServiceFlows, RunningServiceThatCouldNotStartAgainIsNotStopped) {
  struct Case {
    const char* name;
    Attributes attrs;
    bool startable;  // the adapter has something to start it with
    const char* kind;
  } cases[] = {
      {"program not executable", {.service_binary = std::optional<std::string>("/nonexistent/bin/fakesvc")}, true,
       "Services::ExecutableMissing"},
      {"not configured", {.is_configured = 0, .not_configured_reason = "no config"}, true, "Services::NotConfigured"},
      {"package gone",
       {.service_binary = std::optional<std::string>("/nonexistent/bin/fakesvc"),
        .service_package = std::vector<std::string>{"halyard-test-not-a-package"}},
       true, "Services::NotInstalled"},
      {"nothing to start it with", {.service_binary = std::optional<std::string>()}, false, "Generic"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(sandbox.dir / "suspend");
    auto svc = make(std::move(c.attrs));
    svc->adapter->up = true;
    svc->adapter->startable = c.startable;
    const std::string raised = kind_of([&] { svc->restart(); });
    EXPECT_TRUE(raised.starts_with(std::string(c.kind) + ": ")) << raised;
    EXPECT_EQ(svc->adapter->calls, std::vector<std::string>{});
    EXPECT_TRUE(svc->adapter->up);
    EXPECT_FALSE(std::filesystem::exists(sandbox.dir / "suspend/fakesvc")) << "the monitor was suspended";
  }
}

// A status that systemd did not answer in time after the adapter's own
// restart read as "down": the wait ran out, and the restart went on to stop
// the service once systemd answered again.
TEST_F(ServiceFlows, StatusThatRanOutOfTimeIsNoDown) {
  Base::STATUS_WAIT_LIMIT = 1;
  auto svc = make({.restart_args = std::vector<std::string>{}});
  auto* ad = svc->adapter;
  ad->offer_restart = true;
  ad->up = true;
  ad->on_restart = [ad] {
    ad->status_timeouts = 1;
    ad->status_timeout_after = 1.1;  // beyond the wait's limit
  };
  const std::string raised = kind_of([&] { svc->restart(); });
  EXPECT_TRUE(raised.starts_with("ProcessFailed::Timeout: ")) << raised;
  EXPECT_EQ(ad->calls, std::vector<std::string>{"restart"});
}

// --debug stopped setting the verbosity to 2, and the steps that tested for
// that verbosity were lost: a reload and a disable marker said nothing of
// themselves under --debug.
TEST_F(ServiceFlows, DebugShowsTheStepsThatOnlyTheDebugVerbosityShowed) {
  namespace Enabled = Halyard::Services::Enabled;
  struct Case {
    const char* what;
    Attributes attrs;
    bool up;
    std::vector<std::string> args;
    std::string step;
  } cases[] = {
      {"a reload", {.support_reload = 1}, true, {"--debug", "--reload"}, "Reloading the service \"fakesvc\"."},
      {"a disable marker", {.can_check_service_status = 1, .is_enabled = 0}, false, {"--debug"},
       "The service fakesvc is disabled by " + Enabled::first_default_marker("fakesvc")},
  };
  halyard_test::spew(Enabled::first_default_marker("fakesvc"), "");
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto svc = make(c.attrs);
    svc->adapter->up = c.up;
    svc->adapter->offer_reload = true;
    halyard_test::CaptureFd err(2);
    (void)kind_of([&] { svc->run_from_argv(c.args); });
    const std::string diagnostics = err.finish();
    EXPECT_NE(diagnostics.find(c.step), std::string::npos) << diagnostics;
  }
  std::filesystem::remove(Enabled::first_default_marker("fakesvc"));
}
