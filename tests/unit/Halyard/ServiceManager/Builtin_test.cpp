#include "Halyard/ServiceManager/Builtin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "Halyard/OS/Fixture.hpp"
#include "Halyard/ServiceManager.hpp"
#include "Halyard/ServiceManager/Manager/Initd.hpp"
#include "Halyard/Services/Installed.hpp"
#include "FakeService.hpp"
#include "ProcTestUtil.hpp"

using namespace Halyard::ServiceManager;
using Halyard::ServiceManager::Builtin::definitions;
using Halyard::ServiceManager::Builtin::for_class;

namespace {

class BuiltinDefinitions : public halyard_test::OSFixture {
 protected:
  void SetUp() override {
    OSFixture::SetUp();
    CUSTOM_CLASS_DIR = sandbox.dir / "classes";
    ::mkdir(CUSTOM_CLASS_DIR.c_str(), 0755);
    ::mkdir(Halyard::RestartSrv::Initd::INIT_D_DIR.c_str(), 0755);
  }
  void site_definition(const std::string& cls, const std::string& json) {
    halyard_test::spew(CUSTOM_CLASS_DIR + "/" + cls + ".json", json);
    ::chmod((CUSTOM_CLASS_DIR + "/" + cls + ".json").c_str(), 0644);
  }
  void init_script(const std::string& name) {
    const std::string p = Halyard::RestartSrv::Initd::INIT_D_DIR + "/" + name;
    halyard_test::spew(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), 0755);
  }
  halyard_test::Sandbox sandbox;
};

}  // namespace

// Every definition is read for every family, as the factory would on that
// system: a value of the wrong type or a broken pattern in any family's part
// would leave that service to the generic object there.
TEST(Builtin, EveryDefinitionIsValidForEveryFamily) {
  ASSERT_FALSE(definitions().empty());
  std::set<std::string> classes;
  for (const auto& d : definitions()) {
    SCOPED_TRACE(std::string(d.word));
    EXPECT_TRUE(classes.insert(class_name_for(d.word)).second) << "two definitions for one class";
    EXPECT_EQ(for_class(class_name_for(d.word)), &d);
    for (const char* family : {"debian", "ubuntu", "rhel", "linux"}) {
      SCOPED_TRACE(family);
      std::string base = "Base";
      Attributes a;
      std::vector<std::string> unknown_keys;
      ASSERT_NO_THROW(a = attributes_from_json(std::string(d.text), &base, std::string(family), &unknown_keys));
      EXPECT_EQ(unknown_keys, std::vector<std::string>{}) << "every key is one the reader knows";
      EXPECT_TRUE(base == "Base" || base == "Hot") << base;
      if (a.pidfile) {
        EXPECT_EQ(a.pidfile->front(), '/') << *a.pidfile;
      }
      if (a.processowner) {
        EXPECT_FALSE(a.processowner->empty());
      }
      // A process rule would let a stop kill every process of that name:
      // never one of the daemon that carries the administrator's sessions.
      if (d.word == "sshd") {
        EXPECT_FALSE(a.doomed_rules);
      }
    }
  }
  EXPECT_EQ(for_class("Halyard::ServiceManager::Services::Nosuchdaemon"), nullptr);
}

// What differs between distribution families reaches the service object
// through the factory: the owner, the PID file, the unit, the init script and
// the configuration test.
TEST_F(BuiltinDefinitions, FamilyDifferencesReachTheServiceObject) {
  struct Case {
    const char* fixture;
    const char* word;
    const char* owner;
    const char* pidfile;
    const char* unit;
    const char* test;  // the configuration test, words joined by blanks; "" for none
  } cases[] = {
      {"debian12", "exim", "Debian-exim", "/run/exim4/exim.pid", "exim4", "/usr/sbin/update-exim4.conf --check; /usr/sbin/exim4 -bV"},
      {"debian12", "exim4", "Debian-exim", "/run/exim4/exim.pid", "exim4", "/usr/sbin/update-exim4.conf --check; /usr/sbin/exim4 -bV"},
      {"ubuntu22.04", "exim", "Debian-exim", "/run/exim4/exim.pid", "exim4", "/usr/sbin/update-exim4.conf --check; /usr/sbin/exim4 -bV"},
      {"rocky9", "exim", "exim", "/run/exim.pid", "exim", "/usr/sbin/exim -bV"},
      {"debian12", "httpd", "root", "/run/apache2/apache2.pid", "apache2", "/usr/sbin/apache2ctl configtest"},
      {"almalinux8", "httpd", "root", "/run/httpd/httpd.pid", "httpd", "/usr/sbin/httpd -t"},
      {"debian12", "named", "bind", "/run/named/named.pid", "named", "/usr/bin/named-checkconf"},
      {"rhel9", "bind", "named", "/run/named/named.pid", "named", ""},
      {"debian12", "crond", "root", "/run/crond.pid", "cron", ""},
      {"rocky8", "crond", "root", "/run/crond.pid", "crond", ""},
      {"debian12", "sshd", "root", "/run/sshd.pid", "ssh", "/usr/sbin/sshd -t"},
      {"debian12", "clamd", "clamav", "/run/clamav/clamd.pid", "clamav-daemon", ""},
      {"almalinux9", "clamd", "clamscan", "/run/clamd.scan/clamd.pid", "clamd@scan", ""},
      {"debian12", "mysql", "mysql", "/run/mysqld/mysqld.pid", "mariadb", ""},
      {"debian12", "imap", "root", "/run/dovecot/master.pid", "dovecot", "/usr/bin/doveconf -n"},
      {"debian12", "nginx", "root", "/run/nginx.pid", "nginx", "/usr/sbin/nginx -q -t -g daemon on; master_process on;"},
      {"rocky9", "nginx", "root", "/run/nginx.pid", "nginx", "/usr/sbin/nginx -q -t"},
      {"debian12", "rsyslogd", "root", "/run/rsyslogd.pid", "rsyslog", "/usr/sbin/rsyslogd -N1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + c.word);
    use_fixture(c.fixture);
    auto svc = create({.service = c.word});
    EXPECT_EQ(svc->class_name(), class_name_for(c.word));
    EXPECT_EQ(svc->processowner(), c.owner);
    EXPECT_EQ(svc->pidfile(), c.pidfile);
    EXPECT_EQ(Base::_get_systemd_name(svc->service_name()), c.unit);
    std::string test;  // the tests, "; " between them
    for (const auto& one : svc->config_test().value_or(ConfigTests{})) {
      if (!test.empty()) test += "; ";
      for (const auto& w : one) test += (test.empty() || test.ends_with("; ") ? "" : " ") + w;
    }
    EXPECT_EQ(test, c.test);
  }
}

// Debian's exim4 package has an init script and no unit file: the service
// "exim" is driven through the script of the package's name, and it is
// enabled as the generic object would be, although the service monitor has
// no check definition that would make it count as installed.
TEST_F(BuiltinDefinitions, InitScriptOfThePackagesName) {
  use_fixture("debian12");
  init_script("exim4");
  Halyard::Services::Enabled::installed_check = [](std::string_view) { return false; };
  auto svc = create({.service = "exim"});
  Halyard::Services::Enabled::installed_check = &Halyard::Services::Installed::service_is_installed;
  EXPECT_EQ(svc->is_enabled(), 1);
  auto* adapter = dynamic_cast<Manager::Initd*>(&svc->service_manager());
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->init_script(), Halyard::RestartSrv::Initd::INIT_D_DIR + "/exim4");
}

// The site's definition replaces the built-in one whole (nothing of the
// built-in one is mixed in); one that cannot be loaded is warned about and
// the built-in one serves.
TEST_F(BuiltinDefinitions, SiteDefinitionReplacesTheBuiltinOne) {
  use_fixture("debian12");
  site_definition("Exim", R"({"pidfile": "/run/site-exim.pid"})");
  auto svc = create({.service = "exim"});
  EXPECT_EQ(svc->pidfile(), "/run/site-exim.pid");
  EXPECT_EQ(svc->processowner(), "root");
  EXPECT_EQ(svc->pid_exe(), std::nullopt);
  svc.reset();

  site_definition("Exim", R"({"pidfile": 5})");
  halyard_test::CaptureFd err(2);
  svc = create({.service = "exim"});
  const std::string printed = err.finish();
  EXPECT_NE(printed.find("Exim.json"), std::string::npos) << printed;
  EXPECT_EQ(svc->class_name(), "Halyard::ServiceManager::Services::Exim");
  EXPECT_EQ(svc->processowner(), "Debian-exim");
}

// A site definition that replaces a built-in one was enabled only when the
// service monitor counted the daemon installed: a copy of the built-in
// definition made the next restart stop the running daemon as "disabled".
TEST_F(BuiltinDefinitions, SiteDefinitionReplacingABuiltinOneIsNotDisabled) {
  use_fixture("debian12");
  init_script("exim4");
  site_definition("Exim", std::string(for_class(class_name_for("exim"))->text));
  Halyard::Services::Enabled::installed_check = [](std::string_view) { return false; };
  auto svc = create({.service = "exim"});
  const int enabled = svc->is_enabled();
  Halyard::Services::Enabled::installed_check = &Halyard::Services::Installed::service_is_installed;
  EXPECT_EQ(enabled, 1);
}

// A defined service names its owner already: the note that advises writing
// a definition is for services without one only.
TEST_F(BuiltinDefinitions, NoOtherOwnerNoteForADefinedService) {
  halyard_test::TempDir bin;  // apart from the sandbox, where the run lock of that name goes
  halyard_test::Children children;
  const std::string program = halyard_test::unique_sleep(bin, "hydefined");
  const std::string name = std::filesystem::path(program).filename();
  const pid_t pid = children.add(halyard_test::spawn({program, "30"}));
  ASSERT_TRUE(halyard_test::wait_for_cmdline(pid, name));
  site_definition(class_name_for(name).substr(class_name_for(name).rfind("::") + 2),
                  R"({"processowner": "nobody"})");
  auto svc = create({.service = name});
  ASSERT_EQ(svc->processowner(), "nobody");
  EXPECT_EQ(svc->other_owner_note(), std::nullopt);
}
