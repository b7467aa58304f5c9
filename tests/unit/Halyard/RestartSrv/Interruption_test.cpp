#include "Halyard/RestartSrv/Interruption.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>

#include <nlohmann/json.hpp>

#include "Halyard/Chkservd/Tiny.hpp"
#include "Halyard/Logger.hpp"
#include "Halyard/RestartSrv/RunRecord.hpp"
#include "TestUtil.hpp"

namespace Interruption = Halyard::RestartSrv::Interruption;
namespace RunRecord = Halyard::RestartSrv::RunRecord;
using Interruption::Phase;

namespace {

class InterruptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_log_ = Halyard::Logger::STD_LOG_FILE;
    saved_dir_ = Halyard::Chkservd::Tiny::service_suspend_dir;
    Halyard::Logger::STD_LOG_FILE = dir_ / "error_log";
    Halyard::Chkservd::Tiny::service_suspend_dir = dir_.path();
  }
  void TearDown() override {
    Halyard::Logger::STD_LOG_FILE = saved_log_;
    Halyard::Chkservd::Tiny::service_suspend_dir = saved_dir_;
  }
  // A suspension as the stop writes it where none was, announced to the open
  // window.
  std::string suspend() {
    std::filesystem::remove(Halyard::Chkservd::Tiny::suspension_file("demo"));
    const auto s = Halyard::Chkservd::Tiny::suspend("demo", 600);
    EXPECT_TRUE(s.written);
    const std::string path = Halyard::Chkservd::Tiny::suspension_file("demo");
    Interruption::suspension(path, s);
    return path;
  }
  std::string log() { return std::filesystem::exists(dir_ / "error_log") ? halyard_test::slurp(dir_ / "error_log") : ""; }

  halyard_test::TempDir dir_;
  std::string saved_log_, saved_dir_;
};

}  // namespace

// TERM or Ctrl-C between the stop and the start of a restart left the
// service down with the monitor suspended for ten minutes, and neither the
// error log nor the run record said why the service was down.
TEST_F(InterruptionTest, InEachPhaseTheSuspensionIsLiftedAndTheLogSaysTheServiceWasLeftStopped) {
  struct Case {
    Phase phase;
    const char* words;
  };
  const Case cases[] = {
      {Phase::Restarting, "while its restart command ran: the service may be left stopped"},
      // A daemon that ignores TERM still ran when the stop was cut short.
      {Phase::Stopping,
       "while the service was being stopped: the stop was cut short, and the service may be left stopped"},
      {Phase::Stopped, "after the stop and before the start: the service is left stopped"},
      {Phase::StopUnconfirmed,
       "after a stop that did not prove the service down and before the start: the service may be left stopped"},
      {Phase::Starting,
       "while the service was being started again: that start was abandoned, and the service may be left stopped"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / "error_log");
    Interruption::Window window("demo");
    const std::string suspension = suspend();
    Interruption::set_phase(c.phase);
    EXPECT_EQ(Interruption::record_message(SIGINT).value_or("none"),
              std::string("The run was ended by SIGINT during the restart of \"demo\", ") + c.words +
                  "; the monitor suspension written for the restart is lifted, so that the service monitor can "
                  "bring the service back.");
    Interruption::interrupted(SIGTERM);
    EXPECT_FALSE(std::filesystem::exists(suspension)) << c.words;
    const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [-+]\d{4}\] error \[([^\]]+)\] The run "\1" was ended by SIGTERM during the restart \(service "demo", action "restart"\), )" +
                          std::string(c.words) + R"(; the monitor suspension written for the restart was lifted\.\n)");
    EXPECT_TRUE(std::regex_match(log(), line)) << log();
  }
}

// Only a restart in its window leaves the service down: before its stop,
// after its start, and in a plain stop or start, the suspension stays (it is
// this run's, or another's) and nothing is added to the log.
TEST_F(InterruptionTest, OutsideTheWindowNothingIsLiftedOrLogged) {
  std::string suspension;
  {
    Interruption::Window window("demo");
    suspension = suspend();
    // Open, but not yet stopping anything.
    EXPECT_FALSE(Interruption::record_message(SIGTERM));
    Interruption::interrupted(SIGTERM);
    Interruption::set_phase(Phase::Starting);
  }
  // Closed: the start is done.
  EXPECT_EQ(Interruption::phase(), Phase::None);
  EXPECT_FALSE(Interruption::record_message(SIGTERM));
  Interruption::interrupted(SIGTERM);
  // Without a window a suspension is not taken for the restart's.
  struct stat st {};
  ASSERT_EQ(::stat(suspension.c_str(), &st), 0);
  Interruption::suspension(suspension, {.suspended = true,
                                        .written = true,
                                        .end = std::stoll(halyard_test::slurp(suspension)),
                                        .dev = st.st_dev,
                                        .ino = st.st_ino});
  Interruption::set_phase(Phase::Stopped);
  Interruption::interrupted(SIGINT);
  EXPECT_TRUE(std::filesystem::exists(suspension));
  EXPECT_EQ(log(), "");
}

// The monitor's directory may have been unwritable: with no suspension
// written, nothing is said to be lifted.
TEST_F(InterruptionTest, WithoutASuspensionNoneIsSaidToBeLifted) {
  Interruption::Window window("demo");
  Interruption::set_phase(Phase::Stopped);
  EXPECT_EQ(Interruption::record_message(SIGTERM).value_or("none"),
            "The run was ended by SIGTERM during the restart of \"demo\", after the stop and before the start: the "
            "service is left stopped.");
  Interruption::interrupted(SIGTERM);
  EXPECT_NE(log().find("the service is left stopped.\n"), std::string::npos) << log();
}

// Ctrl-C wrote no record at all (the run died of SIGINT); a TERM's record
// said nothing of the service it left stopped. Each signal's record is made
// ready beforehand, with its own exit status and words.
TEST_F(InterruptionTest, RecordOfAnInterruptedRestartSaysTheServiceWasLeftStopped) {
  struct Case {
    int sig;
    int exit_status;
    const char* name;
  };
  for (const Case c : {Case{SIGTERM, 143, "SIGTERM"}, Case{SIGINT, 130, "SIGINT"}}) {
    char path[] = "/tmp/interruption-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    RunRecord::begin(fd);
    RunRecord::current().service = "demo";
    RunRecord::current().action = "restart";
    {
      Interruption::Window window("demo");
      suspend();
      Interruption::set_phase(Phase::Stopped);
      RunRecord::write_terminated(c.sig);
    }
    std::string out(64 * 1024, '\0');
    out.resize(static_cast<size_t>(std::max<ssize_t>(0, ::pread(fd, out.data(), out.size(), 0))));
    RunRecord::reset();
    ::close(fd);
    const auto r = nlohmann::json::parse(out);
    EXPECT_EQ(r["exit_status"], c.exit_status) << c.name;
    EXPECT_EQ(r["result"], "terminated") << c.name;
    EXPECT_EQ(r["failure"]["kind"], "terminated") << c.name;
    const std::string message = r["failure"]["message"];
    EXPECT_EQ(message.rfind(std::string("The run was ended by ") + c.name + " during the restart of \"demo\"", 0), 0)
        << message;
    EXPECT_NE(message.find("the service is left stopped"), std::string::npos) << message;
  }
}

// An interrupted restart deleted the administrator's own hour-long monitor
// suspension. What the restart did not create stays as it was before: a
// suspension in force before the stop, left or put back, and one written over
// the restart's meanwhile.
TEST_F(InterruptionTest, ASuspensionTheRestartDidNotCreateStaysAsItWas) {
  namespace Tiny = Halyard::Chkservd::Tiny;
  const time_t now = ::time(nullptr);
  const std::string hour = std::to_string(now + 3500), half_minute = std::to_string(now + 30) + "\n";
  auto administrator = [](const std::string& text) {
    std::filesystem::create_directories(Tiny::service_suspend_dir);
    halyard_test::spew(Tiny::suspension_file("demo"), text);
  };
  struct Case {
    const char* what;
    std::function<void()> before_the_stop, after_the_stop;
    std::string after;
    const char* record_words;  // after the phase's words
    const char* log_words;
  };
  const Case cases[] = {
      {"an administrator's hour", [&] { administrator(hour); }, [] {}, hour,
       "; the monitor suspension in force before the restart is left in place.",
       "; the monitor suspension in force before the restart is left in place.\n"},
      {"an administrator's half minute", [&] { administrator(half_minute); }, [] {}, half_minute,
       "; the monitor suspension in force before the restart is put back as it was.",
       "; the monitor suspension in force before the restart is put back as it was.\n"},
      {"written over the restart's in place", [] {}, [&] { administrator(hour); }, hour,
       "; the monitor suspension written for the restart is lifted, so that the service monitor can bring the "
       "service back.",
       "; the monitor suspension written for the restart had been replaced, and the new one is left in place.\n"},
      {"replaced by another", [] {}, [&] { ASSERT_TRUE(Tiny::write_end("demo", now + 3500)); }, hour,
       "; the monitor suspension written for the restart is lifted, so that the service monitor can bring the "
       "service back.",
       "; the monitor suspension written for the restart had been replaced, and the new one is left in place.\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / "error_log");
    std::filesystem::remove(Tiny::suspension_file("demo"));
    Interruption::Window window("demo");
    c.before_the_stop();
    Interruption::set_phase(Phase::Stopping);
    // As the stop does it.
    Interruption::suspension(Tiny::suspension_file("demo"), Tiny::suspend("demo", 70));
    c.after_the_stop();
    const std::string message = Interruption::record_message(SIGTERM).value_or("");
    EXPECT_TRUE(message.ends_with(c.record_words)) << c.what << ": " << message;
    Interruption::interrupted(SIGTERM);
    EXPECT_EQ(halyard_test::slurp(Tiny::suspension_file("demo")), c.after) << c.what;
    EXPECT_TRUE(log().ends_with(c.log_words)) << c.what << ": " << log();
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(Tiny::service_suspend_dir))
      if (e.path().filename().string().starts_with(".demo")) ++entries;
    EXPECT_EQ(entries, 0) << c.what << ": a temporary file is left";
  }
}
