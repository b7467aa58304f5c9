#include "Halyard/ServiceManager/Builtin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "Halyard/OS/Fixture.hpp"
#include "Halyard/ServiceManager.hpp"
#include "Halyard/ServiceManager/Manager/Initd.hpp"
#include "Halyard/Dovecot/Constants.hpp"
#include "Halyard/Services/Enabled/Spamd.hpp"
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

// A built-in definition whose daemon systemd or an init script knows was
// enabled outright, so that no disable marker, switch file, protocol list or
// alias rule reached exactly the services those rules exist for. Only the
// installed check is passed for them (the service monitor need not know a
// packaged daemon); every other switch applies.
TEST_F(BuiltinDefinitions, BuiltinServicesObeyTheAdministratorsSwitches) {
  namespace Enabled = Halyard::Services::Enabled;
  use_fixture("debian12");
  for (const char* s : {"spamd", "spamassassin", "named", "exim4", "dovecot", "mariadb", "nginx"}) init_script(s);
  const std::string saved_spamd = Enabled::Spamd::DISABLE_FILE, saved_protocols = Halyard::Dovecot::Constants::PROTOCOLS_FILE;
  Enabled::Spamd::DISABLE_FILE = sandbox.dir / "spamd_off";
  Halyard::Dovecot::Constants::PROTOCOLS_FILE = sandbox.dir / "protocols";
  const auto saved_check = Enabled::installed_check;
  // The monitor knows none of them: only the init system does.
  Enabled::installed_check = [](std::string_view) { return false; };
  const std::string marker = Enabled::DISABLE_DIR;
  struct Case {
    const char* word;
    std::vector<std::string> files;  // created for the case
    const char* site;                // a site definition of the word's class, or nullptr
    int enabled;
    std::string reason;  // a part of what decided
  } cases[] = {
      {"spamd", {Enabled::Spamd::DISABLE_FILE}, nullptr, 0, "its switch file " + Enabled::Spamd::DISABLE_FILE},
      {"spamd", {marker + "exim.manual"}, nullptr, 0, "it follows exim"},
      {"spamd", {}, nullptr, 1, ""},
      {"named", {marker + "named.manual"}, nullptr, 0, "named.manual exists"},
      {"exim", {marker + "exim.manual"}, "{}", 0, "exim.manual exists"},
      {"exim", {}, "{}", 1, ""},
      {"exim4", {marker + "exim.admin"}, nullptr, 0, "exim.admin exists"},
      {"mariadb", {marker + "mysql.manual"}, nullptr, 0, "mysql.manual exists"},
      {"imap", {Halyard::Dovecot::Constants::PROTOCOLS_FILE}, nullptr, 0, "does not name imap"},
      {"pop", {Halyard::Dovecot::Constants::PROTOCOLS_FILE}, nullptr, 1, ""},
      {"nginx", {}, nullptr, 1, ""},
      // Not known to the init system: the installed check decides.
      {"clamd", {}, nullptr, 0, "it is not installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + std::string(" with ") + (c.files.empty() ? "nothing" : c.files.front()));
    for (const char* m : {"exim.manual", "exim.admin", "named.manual", "mysql.manual"}) std::filesystem::remove(marker + m);
    std::filesystem::remove(Enabled::Spamd::DISABLE_FILE);
    halyard_test::spew(Halyard::Dovecot::Constants::PROTOCOLS_FILE, "pop3\n");
    for (const auto& f : c.files)
      if (f != Halyard::Dovecot::Constants::PROTOCOLS_FILE) halyard_test::spew(f, "");
    std::filesystem::remove_all(CUSTOM_CLASS_DIR);
    ::mkdir(CUSTOM_CLASS_DIR.c_str(), 0755);
    if (c.site) {
      std::string cls = c.word;
      cls[0] = static_cast<char>(std::toupper(cls[0]));
      site_definition(cls, c.site);
    }
    auto svc = create({.service = c.word});
    EXPECT_EQ(svc->is_enabled(), c.enabled);
    ASSERT_TRUE(svc->enabled_verdict());
    if (c.enabled == 0) {
      std::string said = svc->enabled_verdict()->reason;
      if (svc->enabled_verdict()->not_installed) said = "it is not installed: " + said;
      EXPECT_NE(said.find(c.reason), std::string::npos) << said;
    }
  }
  Enabled::installed_check = saved_check;
  Enabled::Spamd::DISABLE_FILE = saved_spamd;
  Halyard::Dovecot::Constants::PROTOCOLS_FILE = saved_protocols;
}

// imap and pop are one dovecot on Debian: a restart of the word whose
// protocol is off stopped the daemon that served the other. It is refused
// as disabled, and the daemon is stopped only when no enabled word needs it.
TEST_F(BuiltinDefinitions, SharedMailDaemonIsStoppedOnlyWhenNoEnabledWordNeedsIt) {
  use_fixture("debian12");
  init_script("dovecot");
  const std::string saved_protocols = Halyard::Dovecot::Constants::PROTOCOLS_FILE;
  Halyard::Dovecot::Constants::PROTOCOLS_FILE = sandbox.dir / "protocols";
  struct Case {
    const char* word;
    const char* protocols;
    const char* kind;
    std::vector<std::string> calls;
    const char* said;
  } cases[] = {
      {"imap", "pop3", "Services::Disabled", {}, "it serves \"pop\" too"},
      {"pop", "imap", "Services::Disabled", {}, "it serves \"imap\" too"},
      {"imap", "lmtp", "Services::Disabled", {"stop"}, "does not name imap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " with " + c.protocols);
    halyard_test::spew(Halyard::Dovecot::Constants::PROTOCOLS_FILE, c.protocols);
    auto svc = create({.service = c.word});
    auto adapter = std::make_unique<halyard_test::FakeAdapter>();
    auto* fake = adapter.get();
    fake->up = true;
    svc->set_service_manager(std::move(adapter));
    svc->set_skip_config_test(1);  // doveconf is not what is tested here
    std::string kind;
    halyard_test::CaptureFd err(2);
    try {
      svc->restart();
    } catch (const Halyard::Exception& e) {
      kind = e.kind();
    }
    const std::string printed = err.finish();
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(fake->calls, c.calls);
    EXPECT_NE(printed.find(c.said), std::string::npos) << printed;
  }
  Halyard::Dovecot::Constants::PROTOCOLS_FILE = saved_protocols;
}
