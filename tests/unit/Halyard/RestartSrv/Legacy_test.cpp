#include "Halyard/RestartSrv/Legacy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FakeProc.hpp"
#include "Halyard/RestartSrv/Initd.hpp"
#include "Halyard/Services/Check.hpp"
#include "Halyard/RestartSrv/Systemd.hpp"
#include "Halyard/Output/Formatted/HTML.hpp"
#include "../ServiceManager/FakeService.hpp"

using namespace Halyard::RestartSrv;

namespace {

class LegacyHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    Initd::INIT_D_DIR = dir / "init.d";
    ::mkdir(Initd::INIT_D_DIR.c_str(), 0755);
    // A systemd that knows no unit: every service is looked up through init scripts.
    Systemd::SYSTEMCTL = halyard_test::Sandbox::no_systemd(dir);
  }
  void script(const std::string& name, mode_t mode = 0755) {
    std::string p = Initd::INIT_D_DIR + "/" + name;
    halyard_test::spew(p, "#!/bin/sh\nexit 0\n");
    ::chmod(p.c_str(), mode);
  }
  halyard_test::TempDir dir;
};

}  // namespace

TEST_F(LegacyHelpers, GetinitfilePrefersExactThenPartialThenNumeric) {
  script("S20exim");
  script("eximstats");
  EXPECT_EQ(getinitfile("exim"), Initd::INIT_D_DIR + "/eximstats");
  script("EXIM");
  EXPECT_EQ(getinitfile("exim"), Initd::INIT_D_DIR + "/EXIM");
  EXPECT_EQ(getinitfile("named"), std::nullopt);
  script("K10named");
  EXPECT_EQ(getinitfile("named"), Initd::INIT_D_DIR + "/K10named");
}

TEST_F(LegacyHelpers, GetinitfileSkipsBackupsHiddenAndNonExecutable) {
  script("httpd.rpmsave");
  script(".httpd");
  script("httpd-old", 0644);
  EXPECT_EQ(getinitfile("httpd"), std::nullopt);
  EXPECT_EQ(getinitfile("clamd"), std::nullopt);
  EXPECT_EQ(Initd::has_service_via_initd("httpd-old"), 0);
  script("httpd");
  EXPECT_EQ(Initd::has_service_via_initd("httpd"), 1);
  EXPECT_THROW(Initd::has_service_via_initd("../httpd"), Halyard::Exception);
}

TEST_F(LegacyHelpers, CheckServiceThroughPidFileAndProc) {
  std::string pf = dir / "svc.pid";
  halyard_test::spew(pf, std::to_string(::getpid()) + "\n");
  CheckServiceOptions o;
  o.service = "unit-test-service";
  o.pidfile = pf;
  std::string text = check_service(o);
  EXPECT_NE(text.find("unit-test-service ("), std::string::npos) << text;
  EXPECT_NE(text.find("with PID " + std::to_string(::getpid())), std::string::npos) << text;
  EXPECT_NE(text.find("check method: pidfile" + PROC_MARKER), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');

  o.pid = ::getpid();
  o.check_method = "caller";
  EXPECT_NE(check_service(o).find("check method: caller" + PROC_MARKER), std::string::npos);

  halyard_test::spew(pf, "999999999\n");
  o.pid.reset();
  o.check_method.reset();
  o.command_line_regex = "no-such-program-anywhere-xyz";
  EXPECT_EQ(check_service(o), "");
}

// A PID file is believed only when it holds a plain process number: text
// after the number, blanks or a sign make it a claim about nothing.
TEST_F(LegacyHelpers, CheckServiceBelievesOnlyPlainPidFiles) {
  const std::string self = std::to_string(::getpid());
  std::string pf = dir / "svc.pid";
  CheckServiceOptions o;
  o.service = "unit-test-service";
  o.pidfile = pf;
  o.command_line_regex = "no-such-program-anywhere-xyz";
  for (const std::string& text : {self + "abc\n", " " + self + "\n", "+" + self + "\n", self + " \n"}) {
    halyard_test::spew(pf, text);
    EXPECT_EQ(check_service(o), "") << text;
  }
  halyard_test::spew(pf, self + "\r\nsecond line\n");
  EXPECT_NE(check_service(o).find("with PID " + self), std::string::npos);
}

TEST(ParseHelpers, OutputObjectChoice) {
  auto html = get_formatted_output_object({"--verbose", "--output=html"});
  auto term = get_formatted_output_object({"--verbose"});
  EXPECT_NE(dynamic_cast<Halyard::Output::Formatted::HTML*>(html.get()), nullptr);
  EXPECT_EQ(dynamic_cast<Halyard::Output::Formatted::HTML*>(term.get()), nullptr);
}

// A PID file whose number was given to an unrelated process after the
// daemon died made --status report that process as the service, running.
TEST_F(LegacyHelpers, StalePidFileMeansDown) {
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  std::string pf = dir / "svc.pid";
  halyard_test::spew(pf, std::to_string(child) + "\n");
  // Written well before the process started.
  struct timespec old[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, pf.c_str(), old, 0), 0);
  CheckServiceOptions o;
  o.pidfile = pf;
  o.command_line_regex = "sleep";  // the fallback would find the process by name: it must not be asked
  o.service = "unit-test-service";
  for (int i = 0; i < 100 && halyard_test::slurp("/proc/" + std::to_string(child) + "/comm") != "sleep\n"; ++i)
    ::usleep(10000);
  EXPECT_EQ(check_service(o), "");
  bool asked = false;
  o.pidfile_is_stale = [&](const std::string& path, pid_t pid, const Halyard::Proc::PidFile::Content&) {
    asked = path == pf && pid == child;
    return false;
  };
  EXPECT_NE(check_service(o).find("with PID " + std::to_string(child)), std::string::npos);
  EXPECT_TRUE(asked);
  o.pidfile_is_stale = nullptr;
  o.service = "sleep";  // the service word in the command line: the daemon itself
  EXPECT_NE(check_service(o).find("with PID " + std::to_string(child)), std::string::npos);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// A daemon that had ended but was not yet reaped (a zombie under the PID
// file's number) made --status report the service running, and a stop that
// had ended it fail with "still up".
TEST_F(LegacyHelpers, ZombieUnderThePidFileIsDown) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  const std::string stat = "/proc/" + std::to_string(child) + "/stat";
  auto zombie = [&] {
    const std::string text = halyard_test::slurp(stat);
    const auto close = text.rfind(')');
    return close != std::string::npos && text.compare(close, 3, ") Z") == 0;
  };
  for (int i = 0; i < 500 && !zombie(); ++i) ::usleep(2000);
  ASSERT_TRUE(zombie());
  const std::string pf = dir / "svc.pid";
  halyard_test::spew(pf, std::to_string(child) + "\n");
  CheckServiceOptions o;
  o.pidfile = pf;
  o.service = "unit-test-service";
  o.pidfile_is_stale = [](const std::string&, pid_t, const Halyard::Proc::PidFile::Content&) { return false; };
  EXPECT_EQ(check_service(o), "");
  o.pid = child;  // a PID the caller knows, as systemd's main PID
  o.pidfile.reset();
  EXPECT_EQ(check_service(o), "");
  ::waitpid(child, nullptr, 0);
}

// The process-table lookup by command line found a zombie by its bracketed
// short name.
TEST(ServicesCheck, ZombieInTheProcessTableIsNotRunning) {
  halyard_test::FakeProc proc;
  proc.add({.pid = 700, .cmdline = "", .comm = "demozombie", .state = 'Z'});
  EXPECT_EQ(Halyard::Services::check_service("demozombie", std::nullopt, "demozombie"), "");
  // A main thread that has ended while another thread runs: the process runs.
  proc.add({.pid = 702, .cmdline = "", .comm = "demothreads", .state = 'Z'});
  for (const char* task : {"702", "703"}) std::filesystem::create_directories(proc.dir() / ("702/task/" + std::string(task)));
  halyard_test::spew(proc.dir() / "702/task/702/stat", "702 (demothreads) Z 1 702 0 0 -1 0\n");
  halyard_test::spew(proc.dir() / "702/task/703/stat", "703 (demothreads) S 1 702 0 0 -1 0\n");
  EXPECT_NE(Halyard::Services::check_service("demothreads", std::nullopt, "demothreads").find("with PID 702"),
            std::string::npos);
  proc.add({.pid = 701, .cmdline = std::string("/usr/sbin/demozombie\0", 21), .comm = "demozombie"});
  EXPECT_NE(Halyard::Services::check_service("demozombie", std::nullopt, "demozombie").find("with PID 701"),
            std::string::npos);
}
