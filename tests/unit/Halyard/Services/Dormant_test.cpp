/*
 * Tests the Dormant idle policy: per-service table values, the minutes read from a switch file,
 * switch files the reader refuses, a minimum idle timeout, and the moment a service should go
 * dormant. The fixture points ConfigFiles::DORMANT_SERVICES_DIR at a temporary directory for each
 * test and restores it afterwards. Each Dormant is built with a clock that reads the fixture's
 * now_, so tests move time by changing that field.
 */
#include "Halyard/Services/Dormant.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "Halyard/ConfigFiles.hpp"
#include "Halyard/Exception.hpp"
#include "TestUtil.hpp"

namespace Halyard::Services {
namespace {

using halyard_test::spew;

class DormantPolicy : public ::testing::Test {
 protected:
  // The directory is a global, so it is saved here and put back in TearDown; otherwise later tests
  // would read a deleted temporary directory.
  void SetUp() override {
    saved_ = ConfigFiles::DORMANT_SERVICES_DIR;
    ConfigFiles::DORMANT_SERVICES_DIR = dir_.path();
  }
  void TearDown() override { ConfigFiles::DORMANT_SERVICES_DIR = saved_; }
  // A switch file's existence turns the policy on: TableValues writes none and expects is_enabled
  // false.
  std::string switch_file(const std::string& service) { return dir_ / (service + Dormant::ENABLE_FILE_SUFFIX); }
  Dormant make(const std::string& service, std::optional<double> minimum = std::nullopt) {
    // The clock captures this, so the Dormant reads now_ on every call and must not outlive the
    // fixture.
    return Dormant({.service = service, .minimum_idle_timeout = minimum, .clock = [this] { return now_; }});
  }

  halyard_test::TempDir dir_;
  std::string saved_;
  time_t now_ = 1'800'000'000;
};

TEST_F(DormantPolicy, TableValues) {
  // Each entry gives the service, its idle_timeout and its minutes with no switch file present.
  const std::tuple<const char*, int, double> cases[] = {
      {"hysrvd", 30, 2}, {"dnsadmin", 5, 5}, {"spamd", 30, 15}, {"hydavd", 60, 10}};
  for (const auto& [service, timeout, minutes] : cases) {
    Dormant d = make(service);
    EXPECT_EQ(d.idle_timeout(), timeout) << service;
    EXPECT_EQ(d.go_dormant_in_n_minutes(), minutes) << service;
    EXPECT_FALSE(d.is_enabled()) << service;
  }
  EXPECT_THROW(make(""), Halyard::Exception);
}

TEST_F(DormantPolicy, SwitchFileMinutes) {
  // Each entry maps switch-file content to the expected minutes. A usable number yields one less
  // ("6" gives 5, "12 minutes" gives 11, "2.5" gives 1). Empty, "1", "0", negative or non-numeric
  // content keeps spamd's 15. A huge number is capped at MAX_SWITCH_MINUTES - 1.
  const std::pair<std::string, double> cases[] = {
      {"", 15},         {"\n", 15},   {"1\n", 15},      {"6", 5},       {"6\nignored 9\n", 5}, {" 6\n", 5},
      {"2.5\n", 1},     {"abc\n", 15}, {"0\n", 15},     {"-4\n", 15},   {"12 minutes\n", 11},
      {"99999999999999\n", static_cast<double>(Dormant::MAX_SWITCH_MINUTES - 1)},
  };
  for (const auto& [content, minutes] : cases) {
    spew(switch_file("spamd"), content);
    Dormant d = make("spamd");
    EXPECT_TRUE(d.is_enabled()) << content;
    EXPECT_EQ(d.go_dormant_in_n_minutes(), minutes) << "\"" << content << "\"";
  }
}

// The switch file was read whole up to 4096 bytes, and anything the reader
// refused (a longer file, a directory, a FIFO, a link) threw out of the
// constructor: the daemon could not even make its policy object.
TEST_F(DormantPolicy, ASwitchFileTheReaderRefusesNeverThrows) {
  const std::string path = switch_file("spamd");
  spew(dir_ / "elsewhere", "3\n");
  const struct {
    const char* what;
    std::function<void()> make_switch;
    double minutes;
    bool warns;
  } cases[] = {
      {"a long file", [&] { spew(path, "30\n" + std::string(5000, 'x')); }, 29, false},
      {"a long first line", [&] { spew(path, "7" + std::string(5000, ' ') + "\n"); }, 6, false},
      {"a directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, 15, true},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, 15, true},
      {"a link", [&] { ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), path.c_str()), 0); }, 15, true},
  };
  for (const auto& c : cases) {
    // remove_all is needed because an earlier case may have left a directory at the path.
    std::filesystem::remove_all(path);
    c.make_switch();
    halyard_test::CaptureFd err(2);
    std::optional<Dormant> d;
    // If construction throws, d stays empty and the remaining checks are skipped.
    EXPECT_NO_THROW(d.emplace(make("spamd"))) << c.what;
    const std::string warning = err.finish();
    if (!d) continue;
    EXPECT_TRUE(d->is_enabled()) << c.what;
    EXPECT_EQ(d->go_dormant_in_n_minutes(), c.minutes) << c.what;
    EXPECT_EQ(warning.find(path) != std::string::npos, c.warns) << c.what << ": " << warning;
  }
}

TEST_F(DormantPolicy, MinimumIdleTimeoutRaisesTheMinutes) {
  halyard_test::CaptureFd err(2);
  // 900 seconds is 15 minutes, above hysrvd's 2, so it raises the value and warns with both
  // figures.
  EXPECT_EQ(make("hysrvd", 900).go_dormant_in_n_minutes(), 15);
  const std::string warning = err.finish();
  EXPECT_NE(warning.find("\"hysrvd\""), std::string::npos) << warning;
  EXPECT_NE(warning.find(" 2 "), std::string::npos) << warning;
  EXPECT_NE(warning.find(" 15 "), std::string::npos) << warning;

  halyard_test::CaptureFd quiet(2);
  // 60 and 120 seconds (1 and 2 minutes) do not exceed 2, so nothing changes and nothing is
  // printed.
  EXPECT_EQ(make("hysrvd", 60).go_dormant_in_n_minutes(), 2);
  EXPECT_EQ(make("hysrvd", 120).go_dormant_in_n_minutes(), 2);
  EXPECT_EQ(quiet.finish(), "");
  // Seconds become fractional minutes.
  EXPECT_EQ(make("hysrvd", 150).go_dormant_in_n_minutes(), 2.5);
}

TEST_F(DormantPolicy, GoesDormantAfterTheIdleMinutesOnlyWhenSwitchedOn) {
  Dormant off = make("hysrvd");
  // With no switch file, even a year of idleness never triggers dormancy.
  now_ += 365 * 24 * 3600;
  EXPECT_FALSE(off.should_go_dormant());

  spew(switch_file("hysrvd"), "");
  // The fast-test marker gives a 5 idle_timeout and 0.25 minutes, so dormancy comes at exactly 15
  // seconds: 14 is too early.
  spew(dir_ / Dormant::FAST_TEST_MARKER, "");
  Dormant fast = make("hysrvd");
  EXPECT_EQ(fast.idle_timeout(), 5);
  EXPECT_EQ(fast.go_dormant_in_n_minutes(), 0.25);
  now_ += 14;
  EXPECT_FALSE(fast.should_go_dormant());
  now_ += 1;
  EXPECT_TRUE(fast.should_go_dormant());
  // A connection resets the last-connection time to now_, so dormancy is off again immediately.
  fast.got_an_active_connection();
  EXPECT_EQ(fast.get_last_connection(), now_);
  EXPECT_FALSE(fast.should_go_dormant());
}

}  // namespace
}  // namespace Halyard::Services
