#include "Halyard/ServiceManager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Halyard/RestartSrv/Initd.hpp"
#include "Halyard/RestartSrv/Systemd.hpp"
#include "Halyard/ServiceManager/Hot.hpp"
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
  auto svc = create({.service = "demo"});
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
