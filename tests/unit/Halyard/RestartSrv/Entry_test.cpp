#include "Halyard/RestartSrv/Entry.hpp"

// GCC 12 reports optionals inside aggregate tables as maybe-uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "../ServiceManager/FakeService.hpp"
#include "Halyard/Global.hpp"
#include "Halyard/ServiceManager.hpp"
#include "Halyard/Services/Log.hpp"

using namespace Halyard::ServiceManager;
namespace Entry = Halyard::RestartSrv::Entry;
using halyard_test::FakeAdapter;

namespace {

// What the scripted service does in one run.
struct Script {
  bool up = false;
  bool start_ok = true;
  bool stop_ok = true;
  bool term_on_start = false;
  bool display_fails = false;  // the systemd record read by the display after the action cannot be had
  Attributes attrs;
};
Script g_script;

// A unit whose record the stop reads once; the next read, by the start-up
// log display, fails.
struct FlakyUnitAdapter : FakeAdapter {
  bool offers(AdapterOp op) const override { return op == AdapterOp::ServiceViaSystemd || FakeAdapter::offers(op); }
  const UnitProperties& service_via_systemd() const override {
    if (++reads > 1) throw std::runtime_error("systemd went away");
    return unit;
  }
  UnitProperties unit{{"SubState", "running"}};
  mutable int reads = 0;
};

class Fakesvc : public Base {
 public:
  explicit Fakesvc(Attributes a) : Base(std::move(a), false) {
    BUILD();
    std::unique_ptr<FakeAdapter> ad;
    if (g_script.display_fails) ad = std::make_unique<FlakyUnitAdapter>();
    else ad = std::make_unique<FakeAdapter>();
    ad->up = g_script.up;
    ad->start_ok = g_script.start_ok;
    ad->stop_ok = g_script.stop_ok;
    if (g_script.term_on_start) ad->on_start = [] { ::kill(::getpid(), SIGTERM); };
    set_service_manager(std::move(ad));
  }
  std::string class_name() const override { return "Halyard::ServiceManager::Services::Fakesvc"; }
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs `body` in a child, as the executable would run the entry, and
// collects its output and exit status.
Outcome run_child(const std::string& program, const std::function<int()>& body) {
  halyard_test::TempDir tmp;
  pid_t pid = ::fork();
  if (pid == 0) {
    FILE* o = std::freopen((tmp / "out").c_str(), "w", stdout);
    FILE* e = std::freopen((tmp / "err").c_str(), "w", stderr);
    (void)o;
    (void)e;
    Halyard::Global::init(1, std::vector<const char*>{program.c_str()}.data());
    // An exception out of the entry ends the process, as in the executable
    // (it must not unwind into the test runner inside the child).
    int status = [&]() noexcept { return body(); }();
    Entry::clear_current_service();
    std::fflush(nullptr);
    ::_exit(status);
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return {WIFEXITED(ws) ? WEXITSTATUS(ws) : -WTERMSIG(ws), halyard_test::slurp(tmp / "out"),
          halyard_test::slurp(tmp / "err")};
}

Outcome run_entry(const std::string& program, const std::vector<std::string>& args) {
  return run_child(program, [&] { return Entry::run(program, args); });
}

class EntryRun : public ::testing::Test {
 protected:
  void SetUp() override {
    g_script = {};
    register_class("Halyard::ServiceManager::Services::Fakesvc", [](Attributes a) {
      if (g_script.attrs.is_configured) a.is_configured = g_script.attrs.is_configured;
      if (g_script.attrs.config_test) a.config_test = g_script.attrs.config_test;
      if (g_script.attrs.is_enabled) a.is_enabled = g_script.attrs.is_enabled;
      if (g_script.attrs.service_binary) a.service_binary = g_script.attrs.service_binary;
      if (g_script.attrs.service_package) a.service_package = g_script.attrs.service_package;
      if (g_script.attrs.support_reload) a.support_reload = g_script.attrs.support_reload;
      if (!a.is_enabled) a.is_enabled = 1;
      return std::make_unique<Fakesvc>(std::move(a));
    });
    Entry::TRACE_LOG = sandbox.dir / "trace.log";
    CUSTOM_CLASS_DIR = sandbox.dir / "classes";
    halyard_test::spew(bad_config_test, "#!/bin/sh\necho 'unknown directive \"demo_broken\"' >&2\nexit 1\n");
    ::chmod(bad_config_test.c_str(), 0755);
  }
  halyard_test::Sandbox sandbox;
  /// A configuration test that fails.
  const std::string bad_config_test = sandbox.dir / "bad-config-test";
};

}  // namespace

TEST_F(EntryRun, ExitStatusTable) {
  struct Case {
    const char* name;
    Script script;
    std::vector<std::string> args;
    int status;
    const char* in_out;  // expected on standard output (empty: nothing required)
    const char* in_err;  // expected on standard error
  } cases[] = {
      {"restart starts a stopped service", {}, {}, 0, "fakesvc has been started.", ""},
      {"restart of a running service", {.up = true}, {}, 0, "fakesvc has been restarted.", ""},
      {"stop", {.up = true}, {"--stop"}, 0, "fakesvc has been stopped.", ""},
      {"status up", {.up = true}, {"--status"}, 0, "fakesvc is running (fake)", ""},
      {"status down", {}, {"--status"}, 255, "", "fakesvc\" is down"},
      {"not configured is quiet", {.attrs = {.is_configured = 0}}, {}, 255, "", "not configured"},
      {"not configured tolerated", {.attrs = {.is_configured = 0}}, {"--ignore-unavailable"}, 0, "", "not configured"},
      {"disabled is quiet", {.attrs = {.is_enabled = 0}}, {}, 255, "", "is disabled"},
      {"not installed tolerated",
       {.attrs = {.service_binary = std::optional<std::string>("/nonexistent/x"),
                  .service_package = std::vector<std::string>{"x"}}},
       {"--ignore-unavailable"},
       0,
       "",
       "not installed"},
      {"start failure is ordinary",
       {.start_ok = false},
       {},
       255,
       "Halyard::Exception::Services::StartFailed",
       ""},
  };
  for (const auto& c : cases) {
    g_script = c.script;
    Outcome o = run_entry("/usr/local/halyard/scripts/restartsrv_fakesvc", c.args);
    EXPECT_EQ(o.status, c.status) << c.name << "\nout: " << o.out << "\nerr: " << o.err;
    if (*c.in_out) {
      EXPECT_NE(o.out.find(c.in_out), std::string::npos) << c.name << "\nout: " << o.out;
    }
    if (*c.in_err) {
      EXPECT_NE(o.err.find(c.in_err), std::string::npos) << c.name << "\nerr: " << o.err;
    }
  }
}

// The status section shows what still runs after a failed action.
TEST_F(EntryRun, OrdinaryFailureShowsKindStatusErrorAndFailureLine) {
  g_script = {.up = true, .stop_ok = false};
  Outcome o = run_entry("restartsrv_fakesvc", {"--stop"});
  EXPECT_EQ(o.status, 255);
  auto kind = o.out.find("Halyard::Exception::Services::");
  auto status_set = o.out.find("Service status");
  auto error_set = o.out.find("Service error");
  auto failure = o.out.find("fakesvc failed.");
  ASSERT_NE(kind, std::string::npos) << o.out;
  ASSERT_NE(status_set, std::string::npos) << o.out;
  EXPECT_NE(o.out.find("fakesvc is running (fake)", status_set), std::string::npos) << o.out;
  ASSERT_NE(error_set, std::string::npos) << o.out;
  ASSERT_NE(failure, std::string::npos) << o.out;
  EXPECT_LT(kind, status_set);
  EXPECT_LT(status_set, error_set);
  EXPECT_LT(error_set, failure);
}

// A failed start left a "Service status" section that only said the service
// was not running: with no status there is no section.
TEST_F(EntryRun, NoStatusSectionWithoutAStatus) {
  g_script = {.start_ok = false};
  Outcome o = run_entry("restartsrv_fakesvc", {});
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.out.find("Service status"), std::string::npos) << o.out;
  auto kind = o.out.find("Halyard::Exception::Services::StartFailed");
  auto error_set = o.out.find("Service error");
  auto failure = o.out.find("fakesvc failed.");
  ASSERT_NE(kind, std::string::npos) << o.out;
  ASSERT_NE(error_set, std::string::npos) << o.out;
  ASSERT_NE(failure, std::string::npos) << o.out;
  EXPECT_LT(kind, error_set);
  EXPECT_LT(error_set, failure);
}

namespace {

// The lines of the --json output: every one must be a JSON object.
std::vector<nlohmann::json> json_lines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    auto parsed = nlohmann::json::parse(out.substr(at, end - at), nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << "not a JSON object: " << out.substr(at, end - at);
    lines.push_back(parsed);
    at = end + 1;
  }
  return lines;
}

// The error log lines that hold `text`.
std::vector<std::string> log_lines_with(const std::string& log, const std::string& text) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    if (line.find(text) != std::string::npos) found.push_back(line);
    at = end + 1;
  }
  return found;
}

}  // namespace

TEST_F(EntryRun, JsonGivesRecordsOnlyAndTheRunRecordLast) {
  struct Case {
    const char* name;
    Script script;
    std::vector<std::string> args;
    int status;
    const char* result;
    const char* action;   // "" for null
    const char* kind;     // failure kind, "" for no failure
  } cases[] = {
      {"restart of a running service", {.up = true}, {"--json"}, 0, "ok", "restart", ""},
      {"start of a stopped one", {}, {"--json"}, 0, "ok", "start", ""},
      {"failed start", {.start_ok = false}, {"--json"}, 255, "failed", "start", "Halyard::Exception::Services::StartFailed"},
      {"failed stop", {.up = true, .stop_ok = false}, {"--stop", "--json"}, 255, "failed", "stop",
       "Halyard::Exception::Services::StopFailed"},
      {"status of a running service", {.up = true}, {"--status", "--json"}, 0, "ok", "status", ""},
      {"status of a stopped one", {}, {"--status", "--json"}, 255, "down", "status", "Halyard::Exception::Services::Down"},
      {"disabled", {.attrs = {.is_enabled = 0}}, {"--json"}, 255, "disabled", "restart",
       "Halyard::Exception::Services::Disabled"},
      {"not configured, tolerated", {.attrs = {.is_configured = 0}}, {"--json", "--ignore-unavailable"}, 0,
       "not-configured", "restart", "Halyard::Exception::Services::NotConfigured"},
      {"a refused argument", {}, {"--json", "--status=1"}, 255, "refused", "", "refusal"},
      // A refused run performed nothing: it named the restart it was not.
      {"a misspelt option", {.up = true}, {"--stauts", "--json"}, 255, "refused", "", "refusal"},
      {"the bare word status", {.up = true}, {"status", "--json"}, 255, "refused", "", "refusal"},
      // A reload that reloaded nothing succeeds, and says it did nothing.
      {"reload without support", {.up = true}, {"--reload", "--json"}, 0, "nothing-done", "reload", ""},
      {"reload of a stopped service", {.attrs = {.support_reload = 1}}, {"--reload", "--json"}, 0, "nothing-done",
       "reload", ""},
      {"failing configuration test", {.up = true, .attrs = {.config_test = ConfigTests{{bad_config_test}}}},
       {"--json"}, 255, "config-invalid", "restart", "Halyard::Exception::Services::ConfigInvalid"},
      // Not a verdict on the configuration: no config-invalid.
      {"configuration test that cannot be run",
       {.up = true, .attrs = {.config_test = ConfigTests{{sandbox.dir / "not-installed"}}}}, {"--json"}, 255,
       "failed", "restart", "Halyard::Exception::Services::ConfigTestUnavailable"},
  };
  for (const auto& c : cases) {
    g_script = c.script;
    Outcome o = run_entry("restartsrv_fakesvc", c.args);
    SCOPED_TRACE(std::string(c.name) + "\nout: " + o.out + "\nerr: " + o.err);
    EXPECT_EQ(o.status, c.status);
    auto lines = json_lines(o.out);
    ASSERT_FALSE(lines.empty());
    const nlohmann::json& r = lines.back();
    EXPECT_EQ(r["service"], "fakesvc");
    EXPECT_EQ(r["result"], c.result);
    EXPECT_EQ(r["exit_status"], c.status);
    if (*c.action) EXPECT_EQ(r["action"], c.action);
    else EXPECT_TRUE(r["action"].is_null());
    if (*c.kind) {
      ASSERT_TRUE(r["failure"].is_object());
      EXPECT_EQ(r["failure"]["kind"], c.kind);
    } else {
      EXPECT_TRUE(r["failure"].is_null());
    }
    EXPECT_GE(r["seconds"].get<double>(), 0);
    // Every line before the record is a message record.
    for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_TRUE(lines[i].contains("type")) << lines[i].dump();
  }
}

// Which XID a user was shown could not be found in any file: every failure
// a run ends with is now in the error log once, with the service, the action
// and the cause.
TEST_F(EntryRun, FailureIsInTheErrorLogOnceWithItsXid) {
  g_script = {.start_ok = false};
  Outcome o = run_entry("restartsrv_fakesvc", {"--json"});
  ASSERT_EQ(o.status, 255);
  const auto record = json_lines(o.out).back();
  const std::string xid = record["failure"]["xid"];
  ASSERT_FALSE(xid.empty());
  EXPECT_NE(o.out.find("(XID " + xid + ")"), std::string::npos) << "the XID shown is the record's: " << o.out;
  const auto lines = log_lines_with(halyard_test::slurp(sandbox.dir / "error_log"), "(XID " + xid + ")");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("error [restartsrv_fakesvc]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("service \"fakesvc\", action \"start\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Services::StartFailed: The service \"fakesvc\" failed to start."), std::string::npos)
      << lines[0];

  // A quiet failure on standard error and a refusal are logged too; a run
  // that succeeds adds no failure line.
  g_script = {};
  Outcome down = run_entry("restartsrv_fakesvc", {"--status"});
  ASSERT_EQ(down.status, 255);
  const auto at = down.err.find("(XID ");
  ASSERT_NE(at, std::string::npos) << down.err;
  const std::string down_xid = down.err.substr(at + 5, 6);
  EXPECT_EQ(log_lines_with(halyard_test::slurp(sandbox.dir / "error_log"), "(XID " + down_xid + ")").size(), 1u);
  EXPECT_EQ(run_entry("restartsrv_fakesvc", {"--status=1"}).status, 255);
  const auto refused = log_lines_with(halyard_test::slurp(sandbox.dir / "error_log"), "refused: ");
  ASSERT_EQ(refused.size(), 1u);
  // Refused: nothing was done, so no action is named (not the default restart).
  EXPECT_NE(refused[0].find("action \"none\""), std::string::npos) << refused[0];
  const size_t failures = log_lines_with(halyard_test::slurp(sandbox.dir / "error_log"), " failed (service ").size();
  EXPECT_EQ(run_entry("restartsrv_fakesvc", {}).status, 0);
  EXPECT_EQ(log_lines_with(halyard_test::slurp(sandbox.dir / "error_log"), " failed (service ").size(), failures);
}

// A failing configuration test shows what the test said and the service
// still running; the start-up log there is an older start's and is left out.
TEST_F(EntryRun, FailingConfigurationTestShowsTheTestNotAnOldStartupLog) {
  const std::string saved = Halyard::Services::Log::STARTUP_LOG_DIR;
  Halyard::Services::Log::STARTUP_LOG_DIR = sandbox.dir.path();
  halyard_test::spew(sandbox.dir / "fakesvc", "said by an older start\n");
  g_script = {.up = true, .attrs = {.config_test = ConfigTests{{bad_config_test}}}};
  Outcome o = run_entry("restartsrv_fakesvc", {});
  Halyard::Services::Log::STARTUP_LOG_DIR = saved;
  EXPECT_EQ(o.status, 255);
  EXPECT_NE(o.out.find("Halyard::Exception::Services::ConfigInvalid"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("unknown directive \"demo_broken\""), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("fakesvc is running (fake)"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("said by an older start"), std::string::npos) << o.out;
}

// The start-up log display ran outside the entry's error handling: its
// failure after a stop that had worked aborted the run (status 134).
TEST_F(EntryRun, ADisplayFailureAfterTheActionIsOnlyAWarning) {
  g_script = {.up = true, .display_fails = true};
  Outcome o = run_entry("restartsrv_fakesvc", {"--stop"});
  EXPECT_EQ(o.status, 0) << "out: " << o.out << "\nerr: " << o.err;
  EXPECT_NE(o.out.find("fakesvc has been stopped."), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("warning: The start-up log of \"fakesvc\" could not be shown: systemd went away"),
            std::string::npos)
      << o.err;
}

TEST_F(EntryRun, TermEndsWith143AndReleasesTheLock) {
  g_script = {.term_on_start = true};
  Outcome o = run_entry("restartsrv_fakesvc", {});
  EXPECT_EQ(o.status, 143);
  g_script = {};
  EXPECT_EQ(run_entry("restartsrv_fakesvc", {}).status, 0);  // not blocked by a stale lock
}

// A fleet's time-out ends runs with TERM, exactly when it needs the record:
// the handler ended the run with the message lines alone.
TEST_F(EntryRun, TermWithJsonStillEndsWithARunRecord) {
  g_script = {.term_on_start = true};
  Outcome o = run_entry("restartsrv_fakesvc", {"--json"});
  ASSERT_EQ(o.status, 143) << o.err;
  auto lines = json_lines(o.out);
  ASSERT_FALSE(lines.empty()) << o.err;
  const nlohmann::json& r = lines.back();
  EXPECT_EQ(r["result"], "terminated") << r.dump();
  EXPECT_EQ(r["exit_status"], 143);
  EXPECT_EQ(r["service"], "fakesvc");
  EXPECT_EQ(r["action"], "restart");  // the action asked for, as known when the TERM came
  EXPECT_EQ(r["failure"]["kind"], "terminated");
  EXPECT_GE(r["seconds"].get<double>(), 0);
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_TRUE(lines[i].contains("type")) << lines[i].dump();
}

// --help and --list-actions answer as without --json; the usage and the
// completion's words are their output, and no record follows.
TEST_F(EntryRun, HelpAndListActionsIgnoreJson) {
  Outcome list = run_entry("restartsrv_fakesvc", {"--list-actions", "--json"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "");  // a class without custom actions
  EXPECT_EQ(list.err, "");
  Outcome help = run_entry("restartsrv_fakesvc", {"--json", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: restartsrv_fakesvc"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("\"exit_status\""), std::string::npos) << help.out;
}

TEST_F(EntryRun, NameAndArgumentRepairs) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int status;
    const char* in_err;
  } cases[] = {
      {"/usr/local/bin/restartsrv_base", {}, 255, "not run under its own name"},
      {"restartsrv_base", {"exim"}, 255, "not run under its own name"},
      {"/bin/restart-fakesvc", {}, 255, "restart-fakesvc"},
      {"restartsrv__service_", {"--status"}, 255, "Usage"},
      {"restartsrv__service_", {"restart"}, 255, "\"restart\" is not a valid service"},
      {"restartsrv_base_", {}, 255, "not run under its own name"},
      {"restartsrv_nosuchservice_xyz", {}, 255, "There is no service named \"nosuchservice_xyz\""},
  };
  for (const auto& c : cases) {
    Outcome o = run_entry(c.program, c.args);
    EXPECT_EQ(o.status, c.status) << c.program;
    EXPECT_NE(o.err.find(c.in_err), std::string::npos) << c.program << "\nerr: " << o.err;
  }
  g_script = {.up = true};
  Outcome stop = run_entry("stopfakesvc", {});
  EXPECT_EQ(stop.status, 0);
  EXPECT_NE(stop.out.find("has been stopped"), std::string::npos) << stop.out;
  Outcome bare = run_entry("restartsrv_fakesvc", {"stop"});
  EXPECT_NE(bare.out.find("has been stopped"), std::string::npos) << bare.out;
  Outcome placeholder = run_entry("restartsrv__service_", {"fakesvc", "--status"});
  EXPECT_EQ(placeholder.status, 0) << placeholder.err;
  Outcome help = run_entry("restartsrv_fakesvc", {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: restartsrv_fakesvc"), std::string::npos);
  // "-h" was refused (and before that restarted the service).
  Outcome short_help = run_entry("restartsrv_fakesvc", {"-h"});
  EXPECT_EQ(short_help.status, 0) << short_help.err;
  EXPECT_EQ(short_help.out, help.out);
  // The services known without a site definition are listed.
  const size_t listed = help.out.find("Services with a built-in definition");
  ASSERT_NE(listed, std::string::npos) << help.out;
  for (const char* word : {" exim ", " nginx ", " sshd"}) EXPECT_NE(help.out.find(word, listed), std::string::npos) << word;
}

// Each of these restarted the service: "--" ended the options before the
// appended "--stop", "--attempt" swallowed it, a switch with a value was
// passed through, and the appended action overrode a query.
TEST_F(EntryRun, AStopOrAQueryNeverBecomesARestart) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int status;
    const char* in_out;  // expected on standard output ("" nothing required)
    const char* in_err;  // expected on standard error ("" nothing required)
  } cases[] = {
      {"stopfakesvc", {"--"}, 0, "fakesvc has been stopped.", ""},
      {"stopfakesvc", {"--attempt"}, 0, "fakesvc has been stopped.", ""},
      {"stopfakesvc", {"--", "stop"}, 0, "fakesvc has been stopped.", ""},
      {"stopfakesvc", {"--attempt", "--verbose"}, 0, "fakesvc has been stopped.", ""},
      {"restartsrv_fakesvc", {"--status=1"}, 255, "", "--status takes no value"},
      {"restartsrv_fakesvc", {"--check=1"}, 255, "", "--check takes no value"},
      {"restartsrv_fakesvc", {"-stop=yes"}, 255, "", "-stop takes no value"},
      {"restartsrv_fakesvc", {"--nostop=1"}, 255, "", "--nostop takes no value"},
      {"stopfakesvc", {"--status"}, 255, "", "Conflicting request: \"--status\" asks for a report, \"stopfakesvc\""},
      {"stopfakesvc", {"--check"}, 255, "", "Conflicting request: \"--check\""},
      {"restartsrv_fakesvc", {"stop", "--status"}, 255, "", "Conflicting request"},
      {"restartsrv_fakesvc", {"--check", "restart"}, 255, "", "Conflicting request"},
      {"restartsrv_fakesvc", {"--check", "--norestart"}, 0, "Service check: fakesvc is up", ""},
      {"restartsrv_fakesvc", {"--status", "--norestart"}, 0, "fakesvc is running (fake)", ""},
      {"restartsrv_fakesvc", {"--attempt", "99999999999"}, 255, "", "--attempt takes a whole number from 1 to 1000"},
      {"restartsrv_fakesvc", {"--attempt=0"}, 255, "", "--attempt takes a whole number"},
      {"restartsrv_fakesvc", {"--attempt", "x2"}, 255, "", "--attempt takes a whole number"},
      {"restartsrv_fakesvc", {"--attempt", "2"}, 0, "fakesvc has been restarted.", ""},
      // Queries and help in forms the parser does not know restarted.
      {"restartsrv_fakesvc", {"status"}, 255, "", "unknown option status; did you mean --status?\n"},
      {"restartsrv_fakesvc", {"check"}, 255, "", "did you mean --check?"},
      {"restartsrv_fakesvc", {"reload"}, 255, "", "did you mean --reload?"},
      {"restartsrv_fakesvc", {"--STATUS"}, 255, "", "did you mean --status?"},
      {"restartsrv_fakesvc", {"--stat"}, 255, "", "did you mean --status?"},
      {"restartsrv_fakesvc", {"---status"}, 255, "", "did you mean --status?"},
      {"restartsrv_fakesvc", {"--Check"}, 255, "", "did you mean --check?"},
      {"restartsrv_fakesvc", {"-help"}, 255, "", "did you mean --help?"},
      {"restartsrv_fakesvc", {"--help=1"}, 255, "", "did you mean --help?"},
      {"stopfakesvc", {"status"}, 255, "", "did you mean --status?"},
      // Typos of the options that choose the action.
      {"restartsrv_fakesvc", {"--stauts"}, 255, "", "unknown option --stauts; did you mean --status?\n"},
      {"restartsrv_fakesvc", {"--chekc"}, 255, "", "unknown option --chekc; did you mean --check?\n"},
      {"restartsrv_fakesvc", {"--relaod"}, 255, "", "unknown option --relaod; did you mean --reload?\n"},
      {"restartsrv_fakesvc", {"--top"}, 255, "", "unknown option --top; did you mean --stop?\n"},
      {"stopfakesvc", {"--stauts"}, 255, "", "unknown option --stauts; did you mean --status?\n"},
      // A query with an action option is as conflicting as with an action word.
      {"restartsrv_fakesvc", {"--status", "--restart"}, 255, "", "Conflicting request: \"--status\""},
      {"restartsrv_fakesvc", {"--status", "restart"}, 255, "", "Conflicting request: \"--status\""},
      {"restartsrv_fakesvc", {"--restart", "--check"}, 255, "", "Conflicting request: \"--check\""},
      {"restartsrv_fakesvc", {"--status=\x1b[2J"}, 255, "", "(\"--status=^[[2J\")"},
      {"restartsrv_fakesvc", {"--attempt", "\x1b[31m5"}, 255, "", "not \"^[[31m5\""},
  };
  for (const auto& c : cases) {
    g_script = {.up = true};
    Outcome o = run_entry(c.program, c.args);
    std::string what = std::string(c.program);
    for (const auto& a : c.args) what += " " + a;
    EXPECT_EQ(o.status, c.status) << what << "\nout: " << o.out << "\nerr: " << o.err;
    if (std::string(c.in_out).find("restarted") == std::string::npos) {
      EXPECT_EQ(o.out.find("restarted"), std::string::npos) << what << "\nout: " << o.out;
    }
    if (*c.in_out) {
      EXPECT_NE(o.out.find(c.in_out), std::string::npos) << what << "\nout: " << o.out;
    }
    if (*c.in_err) {
      EXPECT_NE(o.err.find(c.in_err), std::string::npos) << what << "\nerr: " << o.err;
    }
    if (c.status == 255) {
      EXPECT_EQ(o.out, "") << what << ": something was done";
      EXPECT_EQ(o.err.find('\x1b'), std::string::npos) << what << "\nerr: " << o.err;
    }
  }
}

// A typo of a query ran the default restart, lock and systemctl included.
TEST_F(EntryRun, ATypoIsRefusedBeforeTheLockOrSystemctl) {
  const std::string calls = sandbox.dir / "systemctl.calls";
  const std::string systemctl = sandbox.dir / "systemctl";
  halyard_test::spew(systemctl, "#!/bin/sh\necho \"$*\" >>" + calls + "\necho LoadState=not-found\n");
  const std::string lock = Halyard::RestartSrv::Lock::LOCK_BASE + "/fakesvc";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--stauts"}, {"status"}, {"--relaod"}}) {
    g_script = {.up = true};
    Outcome o = run_entry("restartsrv_fakesvc", args);
    EXPECT_EQ(o.status, 255) << args[0];
    EXPECT_EQ(o.out, "") << args[0];
    EXPECT_FALSE(std::filesystem::exists(lock)) << args[0] << ": the run lock was taken";
  }
  EXPECT_FALSE(std::filesystem::exists(calls)) << halyard_test::slurp(calls);
  EXPECT_EQ(run_entry("restartsrv_fakesvc", {"--status"}).status, 0);
  EXPECT_TRUE(std::filesystem::exists(lock)) << "the lock file's place is not where this test looks";
}

// A class that answers a word of a query's name itself ("reload") gets it,
// in either form, and is not refused as a typo.
TEST_F(EntryRun, TheClassActionWordsReachTheClass) {
  register_class(
      "Halyard::ServiceManager::Services::Fakeact",
      [](Attributes a) {
        a.is_enabled = 1;
        auto svc = std::make_unique<Fakesvc>(std::move(a));
        svc->actions["reload"] = [](Base&) { std::fputs("custom reload ran\n", stdout); };
        return svc;
      },
      {"reload"});
  for (const char* word : {"reload", "--reload"}) {
    Outcome o = run_entry("restartsrv_fakeact", {word});
    EXPECT_EQ(o.status, 0) << word << "\nerr: " << o.err;
    EXPECT_NE(o.out.find("custom reload ran"), std::string::npos) << word << "\nout: " << o.out;
  }
  Outcome typo = run_entry("restartsrv_fakeact", {"--stauts"});
  EXPECT_EQ(typo.status, 255);
  EXPECT_EQ(typo.err, "unknown option --stauts; did you mean --status?\n");
  unregister_class("Halyard::ServiceManager::Services::Fakeact");
}

// Run by another user, the tool answered "down" for a running service: it
// could read neither the daemon's /proc entries nor its PID file.
TEST_F(EntryRun, AnotherUserThanRootIsRefusedBeforeAnything) {
  const std::vector<std::vector<std::string>> refused = {{}, {"--status"}, {"--check"}, {"--stop"}, {"--stauts"}};
  for (const auto& args : refused) {
    Outcome o = run_child("restartsrv_fakesvc", [&] {
      auto status = Entry::run_unprivileged(65534, "restartsrv_fakesvc", args);
      return status ? *status : 99;
    });
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.err, "restartsrv must be run as root\n");
    EXPECT_EQ(o.out, "");
  }
  // With --json the refusal is a record too: a fleet reads only standard output.
  Outcome json = run_child("restartsrv_fakesvc", [&] {
    auto status = Entry::run_unprivileged(65534, "/x/restartsrv_fakesvc", {"--status", "--json"});
    return status ? *status : 99;
  });
  EXPECT_EQ(json.status, 255);
  EXPECT_EQ(json.err, "restartsrv must be run as root\n");
  auto lines = json_lines(json.out);
  ASSERT_EQ(lines.size(), 1u) << json.out;
  EXPECT_EQ(lines[0]["result"], "refused");
  EXPECT_EQ(lines[0]["exit_status"], 255);
  EXPECT_EQ(lines[0]["service"], "fakesvc");
  EXPECT_TRUE(lines[0]["action"].is_null());
  EXPECT_EQ(lines[0]["failure"]["kind"], "refusal");
  EXPECT_EQ(lines[0]["failure"]["message"], "restartsrv must be run as root");
  // The usage text needs nothing of the system.
  for (const char* help : {"--help", "-h"}) {
    Outcome o = run_child("restartsrv_fakesvc", [&] {
      auto status = Entry::run_unprivileged(1000, "restartsrv_fakesvc", {help});
      return status ? *status : 99;
    });
    EXPECT_EQ(o.status, 0) << help;
    EXPECT_NE(o.out.find("Usage: restartsrv_fakesvc"), std::string::npos) << help << ": " << o.out;
  }
  EXPECT_EQ(Entry::run_unprivileged(0, "restartsrv_fakesvc", {"--status"}), std::nullopt);
}

// A service word that starts with "-" reached systemctl as an option and
// became a lock file "-H".
TEST_F(EntryRun, ServiceWordMustStartWithALetterDigitOrUnderscore) {
  const std::string calls = sandbox.dir / "systemctl.calls";
  const std::string systemctl = sandbox.dir / "systemctl";
  halyard_test::spew(systemctl, "#!/bin/sh\necho \"$*\" >>" + calls + "\necho LoadState=not-found\n");
  for (const char* program : {"restartsrv_-H", "stop-H", "start--help-x"}) {
    Outcome o = run_entry(program, {"--status"});
    EXPECT_EQ(o.status, 255) << program;
    EXPECT_NE(o.err.find("is not a valid service name"), std::string::npos) << program << "\nerr: " << o.err;
  }
  Outcome placeholder = run_entry("restartsrv__service_", {".hidden", "--status"});
  EXPECT_EQ(placeholder.status, 255);
  EXPECT_NE(placeholder.err.find("\".hidden\" is not a valid service name"), std::string::npos) << placeholder.err;
  EXPECT_FALSE(std::filesystem::exists(calls)) << halyard_test::slurp(calls);
  EXPECT_FALSE(std::filesystem::exists(sandbox.dir / "-H"));
  EXPECT_FALSE(std::filesystem::exists(sandbox.dir / "H"));
}

TEST_F(EntryRun, TraceRecordSkipsChecksAndIsPrivate) {
  ::umask(0);
  Entry::write_invocation_trace("/x/restartsrv_fakesvc", {"--status", "a\tb"});
  Entry::write_invocation_trace("/x/restartsrv_fakesvc", {"--check"});
  ::umask(022);
  std::string log = halyard_test::slurp(sandbox.dir / "trace.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("program=/x/restartsrv_fakesvc | args=--status a\tb | ppid="), std::string::npos) << log;
  EXPECT_EQ(halyard_test::file_mode(sandbox.dir / "trace.log"), 0600u);
}

// Regression: a FIFO at the trace's path made every run wait for a reader
// before doing anything, and a trace that could not be written went unsaid.
TEST_F(EntryRun, TraceAtAFifoOrDirectoryIsRefusedWithAWarning) {
  const std::string trace = sandbox.dir / "trace.log";
  const std::string err_file = sandbox.dir / "stderr";
  for (const char* plant : {"fifo", "directory"}) {
    ::unlink(trace.c_str());
    ::rmdir(trace.c_str());
    ASSERT_EQ(std::string(plant) == "fifo" ? ::mkfifo(trace.c_str(), 0600) : ::mkdir(trace.c_str(), 0700), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::alarm(10);  // a wait for the FIFO's reader ends the child
      int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(fd, 2);
      Entry::write_invocation_trace("/x/restartsrv_fakesvc", {"--status"});
      ::_exit(0);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(status, 0) << plant << ": the trace hung or failed";
    EXPECT_NE(halyard_test::slurp(err_file).find("failed to write the invocation trace \"" + trace + "\""),
              std::string::npos)
        << plant << ": " << halyard_test::slurp(err_file);
  }
}

// Regression: the entry's failure messages and the usage text quoted names and
// exception texts byte for byte on the terminal.
TEST_F(EntryRun, TerminalEscapeInjectionThroughFailureMessagesAndUsage) {
  const std::string word = "x\x1b]0;owned\x07\x1b[2J";
  for (const std::vector<std::string>& args : {std::vector<std::string>{word, "--status"},
                                               std::vector<std::string>{word, "--help"}}) {
    Outcome o = run_entry("restartsrv__service_", args);
    const std::string both = o.out + o.err;
    EXPECT_EQ(both.find('\x1b'), std::string::npos) << args[1] << ": " << both;
    EXPECT_EQ(both.find('\x07'), std::string::npos) << args[1] << ": " << both;
    EXPECT_NE(both.find("x^[]0;owned^G^[[2J"), std::string::npos) << args[1] << ": " << both;
  }
}

// Regression: only the parent's command line was cleaned, so a newline in an
// argument or in the invoked path wrote a second, forged trace record, and
// escape sequences went into the file raw.
TEST_F(EntryRun, TraceFileForgingByArgumentsAndProgramPath) {
  Entry::write_invocation_trace("/x/restartsrv_fakesvc\n[2026-01-01 00:00:00 +0000] program=/x/forged",
                                {"--status", "a\nb", "\x1b]0;owned\x07\x1b[2J", "x\r\n", "c | ppid=1 | parent=init"});
  std::string log = halyard_test::slurp(sandbox.dir / "trace.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("program=/x/restartsrv_fakesvc^J[2026-01-01 00:00:00 +0000] program=/x/forged | "
                     "args=--status a^Jb ^[]0;owned^G^[[2J x^M^J c / ppid=1 / parent=init | ppid="),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;
}

TEST(TraceParentField, WholeCommandLineOnOneLine) {
  using namespace std::string_literals;
  struct Case {
    std::string cmdline;
    std::string field;
  } cases[] = {
      {"/bin/bash\0-c\0restartsrv_exim\0"s, "/bin/bash -c restartsrv_exim"},
      {"sh\0\0\0x\0"s, "sh x"},  // empty arguments: one blank
      {"\0\0"s, ""},
      {"sudo\0a b\0"s, "sudo a b"},
      {"sh\0-c\0true\nrm -rf /home/*\0"s, "sh -c true^Jrm -rf /home/*"},
      {"x\0\x1b]0;owned\a\x1b[2J\0"s, "x ^[]0;owned^G^[[2J"},
      {"x\0a\rb\0\x7f\0"s, "x a^Mb ^?"},
      {"x\0\xc2\x9b""2J caf\xc3\xa9\0"s, "x \\x9b2J caf\xc3\xa9"},
      {"x\0c | ppid=1 | parent=init\0"s, "x c / ppid=1 / parent=init"},
      {"  x\0\t\0"s, "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(Entry::trace_parent_field(c.cmdline), c.field) << c.cmdline;
}

namespace {

// Writes a trace record from a process whose parent runs /bin/sh under
// `argv` (the shell waits on its standard input meanwhile); answers the
// parent's PID.
pid_t trace_under_parent(const std::vector<std::string>& argv) {
  int in[2], done[2], execd[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0 || ::pipe2(execd, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = ::fork();
  if (parent == 0) {
    if (::fork() == 0) {
      // Wait for the parent's exec (its copy of the pipe closes), then trace.
      ::close(execd[1]);
      char c;
      while (::read(execd[0], &c, 1) > 0) {
      }
      Entry::write_invocation_trace("/x/restartsrv_fakesvc", {"--status"});
      ::_exit(0);
    }
    ::dup2(in[0], 0);  // without close-on-exec: the shell reads it
    ::execv("/bin/sh", args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(done[1]);
  ::close(execd[0]);
  ::close(execd[1]);
  // The tracing process holds the only other copy of `done`: end of file once it has traced.
  char c;
  while (::read(done[0], &c, 1) > 0) {
  }
  ::close(done[0]);
  ::close(in[1]);
  int ws = 0;
  ::waitpid(parent, &ws, 0);
  return parent;
}

}  // namespace

// Regression: the parent's command line was cut at its first newline, hiding
// the rest of it from the trace (and other bytes became blanks).
TEST_F(EntryRun, TraceShowsTheWholeParentCommandLine) {
  pid_t parent = trace_under_parent({"sh", "-c", "read x", "first line\nsecond | line\x1b[2J", "last"});
  std::string log = halyard_test::slurp(sandbox.dir / "trace.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("| ppid=" + std::to_string(parent) +
                     " | parent=sh -c read x first line^Jsecond / line^[[2J last\n"),
            std::string::npos)
      << log;

  // A command line past the bound is cut there.
  std::filesystem::remove(sandbox.dir / "trace.log");
  const std::string big(100 * 1024, 'a');
  parent = trace_under_parent({"sh", "-c", "read x", big});
  log = halyard_test::slurp(sandbox.dir / "trace.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  const std::string head = "| ppid=" + std::to_string(parent) + " | parent=sh -c read x aaa";
  ASSERT_NE(log.find(head), std::string::npos) << log.substr(0, 200);
  EXPECT_EQ(log.size() - log.find(" | parent=") - std::string(" | parent=\n").size(), Entry::TRACE_PARENT_MAX);
}

namespace {

// A per-service class with custom actions of its own.
class Actsvc : public Base {
 public:
  explicit Actsvc(Attributes a) : Base(std::move(a), false) {
    BUILD();
    actions["rebuild"] = [](Base&) {};
    actions["flush"] = [](Base&) {};
    set_service_manager(std::make_unique<FakeAdapter>());
  }
  std::string class_name() const override { return "Halyard::ServiceManager::Services::Actsvc"; }
};

}  // namespace

// The shell's completion asks for the class's action words on every TAB: the
// answer comes without the run lock (a restart in progress holds it), without
// a trace line and without acting on the service.
TEST_F(EntryRun, ListActionsAnswersTheClassWordsWithoutLockOrTrace) {
  register_class(
      "Halyard::ServiceManager::Services::Actsvc", [](Attributes a) { return std::make_unique<Actsvc>(std::move(a)); },
      {"rebuild", "flush"});
  struct Case {
    const char* program;
    const char* out;
  } cases[] = {
      {"/x/restartsrv_actsvc", "flush\nrebuild\n"},
      {"/x/stopactsvc", "flush\nrebuild\n"},  // the stop form only asks too
      {"/x/restartsrv_fakesvc", ""},          // a class without custom actions
      {"/x/startnosuchservice", ""},          // no class at all: nobody is asked
  };
  for (const auto& c : cases) {
    Outcome o = run_entry(c.program, {"--list-actions"});
    EXPECT_EQ(o.status, 0) << c.program << ": " << o.err;
    EXPECT_EQ(o.out, c.out) << c.program;
    EXPECT_EQ(o.err, "") << c.program;
  }
  EXPECT_FALSE(std::filesystem::exists(sandbox.dir / "actsvc")) << "a run lock was taken";
  EXPECT_FALSE(std::filesystem::exists(sandbox.dir / "nosuchservice")) << "a run lock was taken";
  EXPECT_FALSE(std::filesystem::exists(sandbox.dir / "fakesvc")) << "a run lock was taken";
  EXPECT_FALSE(std::filesystem::exists(sandbox.dir / "suspend")) << "the monitor was suspended";

  Entry::write_invocation_trace("/x/restartsrv_actsvc", {"--list-actions"});
  EXPECT_FALSE(std::filesystem::exists(sandbox.dir / "trace.log"));
  unregister_class("Halyard::ServiceManager::Services::Actsvc");
}
