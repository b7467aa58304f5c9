#include "Halyard/ServiceManager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

#include "Halyard/Chkservd/Config.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/Services/Installed/Site.hpp"

#include "Halyard/RestartSrv/Initd.hpp"
#include "Halyard/RestartSrv/Systemd.hpp"
#include "Halyard/ServiceManager/Hot.hpp"
#include "Halyard/ServiceManager/Manager/Initd.hpp"
#include "ServiceManager/FakeService.hpp"

using namespace Halyard::ServiceManager;

namespace {

class Factory : public ::testing::Test {
 protected:
  void SetUp() override {
    CUSTOM_CLASS_DIR = sandbox.dir / "classes";
    ::mkdir(CUSTOM_CLASS_DIR.c_str(), 0755);
    Halyard::RestartSrv::Initd::INIT_D_DIR = sandbox.dir / "init.d";
    ::mkdir(Halyard::RestartSrv::Initd::INIT_D_DIR.c_str(), 0755);
  }
  void definition(const std::string& cls, const std::string& json, mode_t mode = 0644) {
    std::string p = CUSTOM_CLASS_DIR + "/" + cls + ".json";
    halyard_test::spew(p, json);
    ::chmod(p.c_str(), mode);
  }
  halyard_test::Sandbox sandbox;
};

}  // namespace

TEST_F(Factory, ClassNamesFromServiceWords) {
  EXPECT_EQ(class_name_for("exim"), "Halyard::ServiceManager::Services::Exim");
  EXPECT_EQ(class_name_for("halyard-php.fpm"), "Halyard::ServiceManager::Services::Halyard_php_fpm");
}

TEST_F(Factory, SiteDefinitionGivesItsClassAndAttributes) {
  definition("Demo", R"({"pidfile": "/run/demo.pid", "ports": [8080], "doomed_rules": ["demod"],
                        "startup_args": ["--daemon"], "unknown_attribute": 1, "base": "Hot"})");
  halyard_test::CaptureFd err(2);
  auto svc = create({.service = "demo"});
  EXPECT_EQ(err.finish(), "warning: " + CUSTOM_CLASS_DIR + "/Demo.json: unknown key \"unknown_attribute\" (ignored)\n");
  EXPECT_EQ(svc->class_name(), "Halyard::ServiceManager::Services::Demo");
  EXPECT_EQ(svc->service(), "demo");
  EXPECT_EQ(svc->pidfile(), "/run/demo.pid");
  EXPECT_EQ(svc->ports(), std::vector<int>{8080});
  EXPECT_EQ(svc->doomed_rules()->names, std::vector<std::string>{"demod"});
  EXPECT_NE(dynamic_cast<Hot*>(svc.get()), nullptr);
}

TEST_F(Factory, BrokenOrUntrustedDefinitionFallsBackWithAWarning) {
  halyard_test::spew(Halyard::RestartSrv::Initd::INIT_D_DIR + "/demo", "#!/bin/sh\n");
  ::chmod((Halyard::RestartSrv::Initd::INIT_D_DIR + "/demo").c_str(), 0755);
  for (auto [json, mode] : {std::pair{"{not json", 0644}, std::pair{R"({"pidfile": "/x"})", 0666}}) {
    definition("Demo", json, static_cast<mode_t>(mode));
    halyard_test::CaptureFd err(2);
    auto svc = create({.service = "demo"});
    std::string printed = err.finish();
    EXPECT_EQ(svc->class_name(), "Halyard::ServiceManager::Base");
    EXPECT_EQ(svc->is_enabled(), 1);
    EXPECT_NE(printed.find("could not be loaded"), std::string::npos) << printed;
  }
}

// A misspelt key ("pidfle") was ignored without a word: the daemon's PID
// file was never read and nobody learnt why.
TEST_F(Factory, UnknownKeysAreNamedWithTheNearestKnownKey) {
  const std::string file = CUSTOM_CLASS_DIR + "/Demo.json";
  struct Case {
    const char* json;
    const char* warning;  // after "warning: FILE: "
  } cases[] = {
      {R"({"pidfle": "/run/x.pid"})", R"(unknown key "pidfle" (ignored); did you mean "pidfile"?)"},
      {R"({"pid_file": "/run/x.pid"})", R"(unknown key "pid_file" (ignored); did you mean "pidfile"?)"},
      {R"({"Pidfile": "/run/x.pid"})", R"(unknown key "Pidfile" (ignored); did you mean "pidfile"?)"},
      {R"({"port": [80]})", R"(unknown key "port" (ignored); did you mean "ports"?)"},
      {R"({"supports_reload": true})", R"(unknown key "supports_reload" (ignored); did you mean "support_reload"?)"},
      {R"({"doomed_rule": ["x"]})", R"(unknown key "doomed_rule" (ignored); did you mean "doomed_rules"?)"},
      {R"({"comment": "mine"})", R"(unknown key "comment" (ignored))"},
      {R"({"distro": {"rhel": {"pidfle": "/x"}}})",
       R"(unknown key "pidfle" in the "rhel" values of "distro" (ignored); did you mean "pidfile"?)"},
  };
  for (const auto& c : cases) {
    definition("Demo", c.json);
    halyard_test::CaptureFd err(2);
    auto svc = create({.service = "demo"});
    EXPECT_EQ(err.finish(), "warning: " + file + ": " + c.warning + "\n") << c.json;
    EXPECT_EQ(svc->class_name(), "Halyard::ServiceManager::Services::Demo") << c.json << ": still used";
  }
  definition("Demo", R"({"pidfile": "/run/x.pid", "distro": {"debian": {"ports": [80]}}})");
  halyard_test::CaptureFd err(2);
  create({.service = "demo"});
  EXPECT_EQ(err.finish(), "") << "known keys draw no warning";
}

// A definition that could not be loaded was reported with the C++ class
// behind it and the JSON library's exception names
// ("[json.exception.parse_error.101] ...").
TEST_F(Factory, LoadFailuresNameFileKeyAndProblemInPlainWords) {
  halyard_test::spew(Halyard::RestartSrv::Initd::INIT_D_DIR + "/demo", "#!/bin/sh\n");
  ::chmod((Halyard::RestartSrv::Initd::INIT_D_DIR + "/demo").c_str(), 0755);
  const std::string lead = "warning: " + CUSTOM_CLASS_DIR + "/Demo.json: the definition could not be loaded: ";
  struct Case {
    const char* json;
    const char* problem;  // in the warning after `lead`
  } cases[] = {
      {"{not json", "it is not valid JSON at line 1, column 3: "},
      {"{\"pidfile\": \"/x\",\n}", "it is not valid JSON at line 2, column 1: "},
      {"[1]", "a service definition must be a JSON object"},
      {R"({"base": "Nope"})", R"(the value of "base" must be "Base" or "Hot", not "Nope")"},
      {R"({"ports": [80, 70000]})", R"(the value of "ports" must be a whole number from 1 to 65535, not 70000)"},
      {R"({"pid_exe": "(x"})", R"(the value of "pid_exe" is not a valid pattern: bad pattern "(x" at offset )"},
      {R"({"restart_attempts": 1e400})", "it holds a number too large for any setting: '1e400'"},
  };
  for (const auto& c : cases) {
    definition("Demo", c.json);
    halyard_test::CaptureFd err(2);
    create({.service = "demo"});
    const std::string printed = err.finish();
    EXPECT_TRUE(printed.starts_with(lead + c.problem)) << c.json << "\n" << printed;
    for (const char* internal : {"Halyard::", "exception", "std::", "class \"", "Services::", "Invalid argument",
                                 "overflow"})
      EXPECT_EQ(printed.find(internal), std::string::npos) << c.json << ": " << internal << "\n" << printed;
  }
  // Where a load failure is an error, the same words end the run.
  struct MarkerSwap {
    std::string saved = CLASS_LOAD_FAILURE_MARKER;
    ~MarkerSwap() { CLASS_LOAD_FAILURE_MARKER = saved; }
  } marker_swap;
  halyard_test::spew(CLASS_LOAD_FAILURE_MARKER = sandbox.dir / "strict", "");
  ::unlink((Halyard::RestartSrv::Initd::INIT_D_DIR + "/demo").c_str());
  definition("Demo", "{not json");
  try {
    halyard_test::CaptureFd err(2);
    create({.service = "demo"});
    FAIL() << "a broken definition under the strict marker was used";
  } catch (const Halyard::Exception& e) {
    EXPECT_TRUE(e.get_string().starts_with(CUSTOM_CLASS_DIR + "/Demo.json: the definition could not be loaded: it is "
                                           "not valid JSON at line 1, column 3"))
        << e.get_string();
    EXPECT_EQ(e.get_string().find("Halyard::"), std::string::npos) << e.get_string();
  }
}

TEST_F(Factory, UnknownAndInvalidWords) {
  try {
    create({.service = "nosuchthing"});
    FAIL();
  } catch (const Halyard::Exception& e) {
    EXPECT_TRUE(e.isa("Services::NoSuchService"));
  }
  try {
    create({.service = "a/b"});
    FAIL();
  } catch (const Halyard::Exception& e) {
    EXPECT_TRUE(e.isa("Validation")) << e.get_string();
  }
  EXPECT_THROW(create({}), Halyard::Exception);
}

// A FIFO at the definition's path held every run of the service, even
// --status, in open() for ever; a device or a huge file was read whole. Each
// is a definition that fails to load: warned about, the generic object
// serves. The load runs in a child with an alarm, so a hang fails the test.
TEST_F(Factory, FifoDeviceOrHugeDefinitionFailsToLoadAndNeverHangs) {
  halyard_test::spew(Halyard::RestartSrv::Initd::INIT_D_DIR + "/demo", "#!/bin/sh\n");
  ::chmod((Halyard::RestartSrv::Initd::INIT_D_DIR + "/demo").c_str(), 0755);
  const std::string file = CUSTOM_CLASS_DIR + "/Demo.json";
  struct Case {
    const char* what;
    std::function<bool()> plant;
    const char* says;  // in the warning, after "could not be loaded:"
  } cases[] = {
      {"FIFO", [&] { return ::mkfifo(file.c_str(), 0644) == 0; }, "a FIFO, not a regular file"},
      // An endless source: without a limit the read never ends. Where the
      // test's directory allows no devices, the open fails: still a warning.
      {"device", [&] { return ::mknod(file.c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0; }, ""},
      {"huge file",
       [&] {
         halyard_test::spew(file, R"({"pidfile": "/run/demo.pid"})" + std::string(70000, ' '));
         return ::chmod(file.c_str(), 0644) == 0;
       },
       "larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    ::unlink(file.c_str());
    if (!c.plant()) {
      ADD_FAILURE() << c.what << ": could not be planted: " << std::strerror(errno);
      continue;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(20);  // a hang ends the child by SIGALRM, which the parent reports
      int code = 1;
      try {
        halyard_test::CaptureFd err(2);
        auto svc = create({.service = "demo"});
        const std::string printed = err.finish();
        const std::string want = file + ": the definition could not be loaded: ";
        const bool clear = printed.find(want) != std::string::npos && printed.find(c.says) != std::string::npos;
        code = svc->class_name() != "Halyard::ServiceManager::Base" ? 2 : !clear ? 3 : 0;
        if (code) std::fprintf(stderr, "%s", printed.c_str());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
      }
      ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.what << ": the load hung or crashed (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.what << ": 2 = the definition was used, 3 = no clear warning";
  }
  ::unlink(file.c_str());
}

// A refused definition (unknown base class) lent its attributes to the
// generic fallback: "can_check_service_status": 0 made a stopped service "up".
TEST_F(Factory, RefusedDefinitionLendsNothingToTheFallback) {
  halyard_test::spew(Halyard::RestartSrv::Initd::INIT_D_DIR + "/demo", "#!/bin/sh\n");
  ::chmod((Halyard::RestartSrv::Initd::INIT_D_DIR + "/demo").c_str(), 0755);
  definition("Demo", R"({"base": "Nope", "can_check_service_status": 0, "pidfile": "/run/x.pid", "ports": [80]})");
  halyard_test::CaptureFd err(2);
  auto svc = create({.service = "demo"});
  std::string printed = err.finish();
  EXPECT_EQ(svc->class_name(), "Halyard::ServiceManager::Base");
  EXPECT_EQ(svc->can_check_service_status(), 1);
  EXPECT_EQ(svc->pidfile(), std::nullopt);
  EXPECT_EQ(svc->ports(), std::nullopt);
  EXPECT_NE(printed.find("the value of \"base\" must be \"Base\" or \"Hot\", not \"Nope\""), std::string::npos)
      << printed;
}

// Wrong types and numbers out of range refuse the definition with a warning
// naming the key and the file ("startup_timeout": 1e30 became -2147483648).
TEST_F(Factory, DefinitionValuesAreTypedAndRangeChecked) {
  halyard_test::spew(Halyard::RestartSrv::Initd::INIT_D_DIR + "/demo", "#!/bin/sh\n");
  ::chmod((Halyard::RestartSrv::Initd::INIT_D_DIR + "/demo").c_str(), 0755);
  const std::string file = CUSTOM_CLASS_DIR + "/Demo.json";
  struct Case {
    const char* json;
    const char* key;
  } cases[] = {
      {R"({"startup_timeout": 1e30})", "startup_timeout"},
      {R"({"startup_timeout": 10.5})", "startup_timeout"},
      {R"({"startup_timeout": "10"})", "startup_timeout"},
      {R"({"startup_timeout": 0})", "startup_timeout"},
      {R"({"suspend_time": 4294967296})", "suspend_time"},
      {R"({"restart_attempts": -1})", "restart_attempts"},
      {R"({"ports": [80, 70000]})", "ports"},
      {R"({"ports": "80"})", "ports"},
      {R"({"support_reload": 2})", "support_reload"},
      {R"({"can_check_service_status": "no"})", "can_check_service_status"},
      {R"({"pidfile": 5})", "pidfile"},
      {R"({"startup_args": ["-d", 1]})", "startup_args"},
      {R"({"service_binary": null})", "service_binary"},
      {R"({"doomed_rules": {"pattern": "("}})", "doomed_rules"},
      {R"({"doomed_rules": {"names": ["x"]}})", "doomed_rules"},
      {R"({"pid_exe": "(unclosed"})", "pid_exe"},
      {R"({"base": 3})", "base"},
      {R"({"distro": []})", "distro"},
      {R"({"distro": {"debain": {"pidfile": "/x"}}})", "debain"},
      {R"({"distro": {"rhel": "/x"}})", "distro"},
      {R"({"distro": {"linux": {"base": "Hot"}}})", "distro"},
  };
  for (const auto& c : cases) {
    definition("Demo", c.json);
    halyard_test::CaptureFd err(2);
    auto svc = create({.service = "demo"});
    std::string printed = err.finish();
    EXPECT_EQ(svc->class_name(), "Halyard::ServiceManager::Base") << c.json;
    EXPECT_EQ(svc->startup_timeout(), 10) << c.json;
    EXPECT_NE(printed.find(file + ": "), std::string::npos) << c.json << "\n" << printed;
    EXPECT_NE(printed.find("\"" + std::string(c.key) + "\""), std::string::npos) << c.json << "\n" << printed;
  }
  definition("Demo", R"({"startup_timeout": 3600, "suspend_time": 0, "restart_attempts": 100, "support_reload": true,
                         "can_check_service_status": 0, "ports": [1, 65535], "doomed_rules": {"pattern": "^d"}})");
  auto svc = create({.service = "demo"});
  EXPECT_EQ(svc->class_name(), "Halyard::ServiceManager::Services::Demo");
  EXPECT_EQ(svc->startup_timeout(), 3600);
  EXPECT_EQ(svc->suspend_time(), 0);
  EXPECT_EQ(svc->restart_attempts(), 100);
  EXPECT_EQ(svc->support_reload(), 1);
  EXPECT_EQ(svc->can_check_service_status(), 0);
  EXPECT_EQ(svc->ports(), (std::vector<int>{1, 65535}));
}

// {"service": "-H"} or {"service_override": "--root=/tmp"} was taken as is:
// such a name could reach systemctl as an option, a "/" made a path of a file name.
// Every value that becomes a unit, script, file, user or package name, or the
// program run, is refused with the key named.
TEST_F(Factory, DefinitionNamesThatCouldPassForOptionsOrPathsAreRefused) {
  struct Case {
    std::string json;
    const char* key;
  } refused[] = {
      {R"({"service": "-H"})", "service"},
      {R"({"service": ""})", "service"},
      {R"({"service": "a/b"})", "service"},
      {R"({"service": ".."})", "service"},
      {R"({"service_override": "--root=/tmp"})", "service_override"},
      {R"({"service_override": "demo\nx"})", "service_override"},
      {R"({"service_override": "demo\u0000x"})", "service_override"},
      {R"({"service_override": "demo\u009bx"})", "service_override"},
      {R"({"processowner": "\u202enimda"})", "processowner"},
      {R"({"service_override": ""})", "service_override"},
      {R"({"service_to_suspend": "-x"})", "service_to_suspend"},
      {R"({"service_to_suspend": "../../etc/x"})", "service_to_suspend"},
      {R"({"service_to_suspend": ""})", "service_to_suspend"},
      {R"({"processowner": "-u0"})", "processowner"},
      {R"({"processowner": ""})", "processowner"},
      {R"({"service_package": ["ok", "--admindir=/tmp"]})", "service_package"},
      {R"({"service_package": ""})", "service_package"},
      {R"({"service_binary": ""})", "service_binary"},
      {R"({"service_binary": "-demo"})", "service_binary"},
      {R"({"service_binary": "demod"})", "service_binary"},
      {R"({"service_binary": "/usr/sbin/demod\n"})", "service_binary"},
      {R"({"service_binary": "/usr/sbin/demod\u0085"})", "service_binary"},
      {R"({"distro": {"linux": {"service_override": "-H"}, "debian": {"service_override": "-H"}, "rhel": {"service_override": "-H"}}})",
       "service_override"},
  };
  for (const auto& c : refused) {
    try {
      attributes_from_json(c.json, nullptr, "debian");
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("\"" + std::string(c.key) + "\""), std::string::npos)
          << c.json << "\n" << e.what();
    }
  }
  // Ordinary names and options where options belong stay accepted.
  auto a = attributes_from_json(R"({"service": "exim4", "service_override": "apache2.service",
      "service_to_suspend": "exim", "processowner": "Debian-exim", "service_package": ["exim4-daemon-light"],
      "service_binary": "/usr/sbin/exim4", "startup_args": ["-bd", "-q30m"]})");
  EXPECT_EQ(a.service_override, "apache2.service");
  EXPECT_EQ(a.processowner, "Debian-exim");
  EXPECT_EQ(a.startup_args, (std::vector<std::string>{"-bd", "-q30m"}));
}

// The configuration test runs as root before a restart: an argument vector
// of plain words whose program is a full path, never a command line that
// would need a shell to split it; or a list of such vectors, all of which
// must pass. Words that would show other than they are (C1 controls, which
// a terminal obeys, and the bidirectional controls, which reorder a line)
// were let through as long as they were not ASCII controls.
TEST_F(Factory, ConfigTestIsAnArgumentVectorWithAFullProgramPath) {
  using Words = std::vector<std::string>;
  // The program and 31 arguments are the most a test may have.
  auto words = [](int n) {
    std::string json = R"({"config_test": ["/usr/sbin/demod")";
    for (int i = 1; i < n; ++i) json += R"(, "-t")";
    return json + "]}";
  };
  Words longest{"/usr/sbin/demod"};
  longest.resize(32, "-t");
  // Eight tests are the most a definition may list.
  auto tests = [](int n) {
    std::string json = R"({"config_test": [)";
    for (int i = 0; i < n; ++i) json += std::string(i ? ", " : "") + R"(["/usr/sbin/demod", "-t"])";
    return json + "]}";
  };
  struct Case {
    std::string json;
    std::optional<ConfigTests> accepted;  // nothing: refused, with the key named
  } cases[] = {
      {R"({"config_test": ["/usr/sbin/nginx", "-q", "-t", "-g", "daemon on; master_process on;"]})",
       ConfigTests{{"/usr/sbin/nginx", "-q", "-t", "-g", "daemon on; master_process on;"}}},
      {R"({"config_test": ["/usr/bin/named-checkconf"]})", ConfigTests{{"/usr/bin/named-checkconf"}}},
      {R"({"config_test": ["/usr/sbin/demod", ""]})", ConfigTests{{"/usr/sbin/demod", ""}}},
      {R"({"config_test": [["/usr/sbin/update-exim4.conf", "--check"], ["/usr/sbin/exim4", "-bV"]]})",
       ConfigTests{{"/usr/sbin/update-exim4.conf", "--check"}, {"/usr/sbin/exim4", "-bV"}}},
      {R"({"config_test": [["/usr/sbin/demod"]]})", ConfigTests{{"/usr/sbin/demod"}}},
      // Letters beyond ASCII are words like any other, just past the C1 range too.
      {R"({"config_test": ["/usr/sbin/demod", "caf\u00e9", "\u00a0", "\u2065"]})",
       ConfigTests{{"/usr/sbin/demod", "caf\xc3\xa9", "\xc2\xa0", "\xe2\x81\xa5"}}},
      {R"({"config_test": "/usr/sbin/nginx -t"})", std::nullopt},
      {R"({"config_test": []})", std::nullopt},
      {R"({"config_test": [[]]})", std::nullopt},
      {R"({"config_test": ["nginx", "-t"]})", std::nullopt},
      {R"({"config_test": [["/usr/sbin/nginx"], ["nginx", "-t"]]})", std::nullopt},
      {R"({"config_test": [["/usr/sbin/nginx"], "-t"]})", std::nullopt},
      {R"({"config_test": [["/usr/sbin/nginx", ["-t"]]]})", std::nullopt},
      {R"({"config_test": ["-t"]})", std::nullopt},
      {R"({"config_test": ["/"]})", std::nullopt},
      {R"({"config_test": [""]})", std::nullopt},
      {R"({"config_test": ["/usr/sbin/nginx", 1]})", std::nullopt},
      {R"({"config_test": ["/usr/sbin/nginx", ["-t"]]})", std::nullopt},
      {R"({"config_test": ["/usr/sbin/nginx", "-t\n-s stop"]})", std::nullopt},
      {R"({"config_test": ["/usr/sbin/nginx\u0000", "-t"]})", std::nullopt},
      {R"({"config_test": ["/usr/sbin/nginx", "-t\u007f"]})", std::nullopt},
      {R"({"config_test": ["/usr/sbin/nginx", "-t\u0085"]})", std::nullopt},
      {R"({"config_test": ["/usr/sbin/nginx\u0080"]})", std::nullopt},
      {R"({"config_test": ["/usr/sbin/nginx", "\u009b2J"]})", std::nullopt},
      {R"({"config_test": ["/usr/sbin/nginx", "-c", "/etc/\u202egnp.conf"]})", std::nullopt},
      {R"({"config_test": ["/usr/sbin/nginx", "\u202a"]})", std::nullopt},
      {R"({"config_test": [["/usr/sbin/nginx"], ["/usr/sbin/demod", "\u2066-t\u2069"]]})", std::nullopt},
      {R"({"config_test": ["/usr/sbin/nginx", "\u200f"]})", std::nullopt},
      // Not UTF-8 at all (a lone 0x85 is a C1 control to an 8-bit terminal).
      {"{\"config_test\": [\"/usr/sbin/nginx\", \"-t\x85\"]}", std::nullopt},
      {R"({"config_test": {"program": "/usr/sbin/nginx"}})", std::nullopt},
      {R"({"config_test": ["/usr/sbin/demod", ")" + std::string(4097, 'x') + R"("]})", std::nullopt},
      {words(32), ConfigTests{longest}},
      {words(33), std::nullopt},
      {tests(8), ConfigTests(8, Words{"/usr/sbin/demod", "-t"})},
      {tests(9), std::nullopt},
      {R"({"distro": {"debian": {"config_test": "nginx -t"}}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 120));
    std::optional<ConfigTests> got;
    std::string refusal;
    try {
      Attributes a = attributes_from_json(c.json, nullptr, "debian");
      got = a.config_test.value_or(std::nullopt).value_or(ConfigTests{{"(no test)"}});
    } catch (const std::runtime_error& e) {
      refusal = e.what();
    }
    EXPECT_EQ(got, c.accepted) << refusal;
    // (Bytes that are not UTF-8 the JSON reader refuses before any key.)
    if (!c.accepted && c.json.find('\x85') == std::string::npos) {
      EXPECT_NE(refusal.find("\"config_test\""), std::string::npos) << refusal;
    }
  }
}

// A defined service without an init script and without a program failed
// with the internal text 'The parameter "command" is required.'
TEST_F(Factory, DefinedServiceWithoutScriptOrProgramSaysWhatIsMissing) {
  definition("Demonoprog", R"({"pidfile": "/run/demonoprog.pid"})");
  auto svc = create({.service = "demonoprog"});
  svc->set_service_binary(std::nullopt);
  Manager::Initd adapter("demonoprog");
  // The check a restart makes before it stops a running daemon says the same.
  for (auto attempt : {+[](Manager::Initd& a, Base& s) { a.start(s); },
                       +[](Manager::Initd& a, Base& s) { a.verify_startable(s); }}) {
    try {
      attempt(adapter, *svc);
      ADD_FAILURE() << "the start went ahead";
    } catch (const Halyard::Exception& e) {
      const std::string text = e.get_string();
      EXPECT_NE(text.find("\"demonoprog\" cannot be run: it has neither an init script"), std::string::npos) << text;
      EXPECT_NE(text.find("service_binary"), std::string::npos) << text;
      EXPECT_EQ(text.find("\"command\""), std::string::npos) << text;
    }
  }
}

// A site definition for a daemon the product does not know, with a working
// init script, unit or program, counted as "not installed" because the
// service monitor had no check for it: a restart stopped the running daemon
// and failed as disabled. Its own files decide now; only a disable marker
// (the administrator's word) stops it, and "not installed" stops nothing.
TEST_F(Factory, SiteDefinitionOfAnUnknownDaemonIsJudgedByItsOwnFiles) {
  const std::string saved_checks = Halyard::Chkservd::Config::chkservd_dir;
  Halyard::Chkservd::Config::chkservd_dir = sandbox.dir / "chkserv.d";  // the monitor checks nothing
  const auto saved_query = Halyard::Services::Installed::Site::package_version;
  Halyard::Services::Installed::Site::package_version = [](std::string_view p) -> std::optional<std::string> {
    if (p == "pkg-absent") return std::nullopt;
    throw std::runtime_error("the package database is locked");
  };
  const std::string systemctl = sandbox.dir / "systemctl";
  halyard_test::spew(systemctl,
                     "#!/bin/sh\nfor a; do u=$a; done\n"
                     "if [ \"$u\" = siteunit.service ]; then echo LoadState=loaded; else echo LoadState=not-found; fi\n");
  ::chmod(systemctl.c_str(), 0755);
  Halyard::RestartSrv::Systemd::SYSTEMCTL = systemctl;
  auto script = [](const std::string& name) {
    const std::string p = Halyard::RestartSrv::Initd::INIT_D_DIR + "/" + name;
    halyard_test::spew(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), 0755);
  };
  const std::string program = sandbox.dir / "siteprogd";
  halyard_test::spew(program, "");
  ::chmod(program.c_str(), 0755);
  const std::string plain = sandbox.dir / "siteplaind";  // not executable
  halyard_test::spew(plain, "");
  const std::string loop = sandbox.dir / "siteloopd";
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  ASSERT_EQ(::symlink((Halyard::RestartSrv::Initd::INIT_D_DIR + "/siteloopinit").c_str(),
                      (Halyard::RestartSrv::Initd::INIT_D_DIR + "/siteloopinit").c_str()),
            0);

  struct Case {
    const char* word;
    std::string json;
    bool has_script;
    std::vector<std::string> calls;  // what the restart of the running daemon did
    const char* kind;                // how it failed, or "" when it restarted
    const char* said = "";           // in the failure or the warning
  } cases[] = {
      {"sitescript", R"({"ports": [8080], "doomed_rules": ["sited"]})", true,
       {"stop", "start"}, ""},
      {"siteunit", R"({"ports": [8080]})", false, {"stop", "start"}, ""},
      {"siteprog", R"({"service_binary": ")" + program + R"("})", false, {"stop", "start"}, ""},
      {"sitequery", R"({"service_package": "pkg-unknowable"})", true, {"stop", "start"}, "",
       "warning: whether the service \"sitequery\" is installed cannot be told"},
      {"siteover", R"({"service_override": "sitescript", "service_package": "pkg-unknowable"})", false,
       {"stop", "start"}, "",
       "warning: whether the service \"siteover\" (its service_override \"sitescript\") is installed cannot be told"},
      {"sitenothing", R"({"pidfile": "/run/sitenothing.pid"})", false, {}, "Services::NotInstalled"},
      {"sitenopkg", R"({"service_package": ["pkg-absent"]})", true, {}, "Services::NotInstalled"},
      {"sitemarked", R"({})", true, {"stop"}, "Services::Disabled"},
      // Evidence that is there but cannot serve is no evidence.
      {"siteplain", R"({"service_binary": ")" + plain + R"("})", false, {}, "Services::NotInstalled",
       "is not executable"},
      {"siteloop", R"({"service_binary": ")" + loop + R"("})", false, {}, "Services::NotInstalled",
       "cannot be used (Too many levels of symbolic links)"},
      {"siteloopinit", R"({"pidfile": "/run/siteloopinit.pid"})", false, {}, "Services::NotInstalled",
       "siteloopinit cannot be used (Too many levels of symbolic links)"},
  };
  halyard_test::spew(Halyard::Services::Enabled::DISABLE_DIR + "sitemarked.manual", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    std::string cls = c.word;
    cls[0] = 'S';
    definition(cls, c.json);
    if (c.has_script) script(c.word);
    auto svc = create({.service = c.word});
    auto adapter = std::make_unique<halyard_test::FakeAdapter>();
    auto* fake = adapter.get();
    fake->up = true;
    svc->set_service_manager(std::move(adapter));
    std::string kind, said;
    halyard_test::CaptureFd err(2);
    try {
      svc->restart();
    } catch (const Halyard::Exception& e) {
      kind = e.kind();
      said = e.get_string();
      if (kind == "Services::NotInstalled") {
        EXPECT_NE(said.find("not installed: "), std::string::npos) << said;
      }
    }
    const std::string printed = err.finish();
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(fake->calls, c.calls);
    EXPECT_EQ(printed.find("check definition"), std::string::npos) << printed;
    EXPECT_NE((said + printed).find(c.said), std::string::npos) << said << printed;
  }
  Halyard::Services::Installed::Site::package_version = saved_query;
  Halyard::Chkservd::Config::chkservd_dir = saved_checks;
}
