/*
 * Tests Halyard::Timezones against a private tree: a zone directory with a zone table, a
 * local-time path, a zone-list cache, a clock file and a fake timedatectl that logs its arguments
 * to "calls" and reports Europe/Paris. get_current_timezone reads the zone from the local-time
 * link or matches a copied file by content against the zone list, asking the time service only
 * when no local-time file exists; calculate_TZ_env turns that into a TZ value; gettimezones builds
 * and caches the list; set writes a zone by the configured method. Superuser status, the set-up
 * method and warnings come through hooks the fixture sets and restores.
 */
#include "Halyard/Timezones.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>

#include "Halyard/Exception.hpp"
#include "Halyard/Logger.hpp"
#include "TestUtil.hpp"

namespace TZ = Halyard::Timezones;
using halyard_test::file_mode;
using halyard_test::slurp;
using halyard_test::spew;
using halyard_test::TempDir;

namespace {

/// A zone directory, zone table, cache, clock file and time service of its
/// own; the host's time zone is never read or changed.
struct TimezonesTest : ::testing::Test {
  TempDir dir;
  bool root = true;
  // The paths as the test environment left them (never the host's).
  const std::vector<std::string> saved_paths = {TZ::LOCALTIME_FILE, TZ::ZONEINFO_DIR, TZ::ZONE_TABLE,
                                                TZ::ZONE_CACHE_FILE, TZ::CLOCK_FILE,   TZ::TIMEDATECTL};
  // The report_warning hook collects every warning here, so tests can count them and search their
  // text.
  std::vector<std::string> warnings;

  std::string zoneinfo() { return dir / "zoneinfo"; }
  std::string localtime() { return dir / "localtime"; }
  std::string zone(const std::string& name) { return zoneinfo() + "/" + name; }
  // Zone files of equal size whose contents differ, so that the size alone
  // does not tell them apart.
  static std::string content(const std::string& tag) { return "TZif2" + std::string(64, tag[0]) + tag.substr(0, 1); }

  // posix/Europe/Berlin has the same content as Europe/Berlin, and zone.tab lists one name leaving
  // the zone directory, so tests can see the first kept out of TZ and the second kept out of the
  // list.
  void SetUp() override {
    for (const char* d : {"Europe", "Etc", "Africa", "posix/Europe"})
      std::filesystem::create_directories(zoneinfo() + "/" + d);
    spew(zone("Europe/Berlin"), content("B"));
    spew(zone("Europe/Paris"), content("P"));
    spew(zone("Africa/Abidjan"), content("A"));
    spew(zone("Etc/UTC"), content("U"));
    spew(zone("posix/Europe/Berlin"), content("B"));
    // The "#" line is skipped, the third field is the zone name, and a country field with commas
    // still gives one entry.
    spew(zone("zone.tab"),
         "# code\tcoordinates\tTZ\tcomments\n"
         "DE\t+5230+01322\tEurope/Berlin\tmost of Germany\n"
         "FR\t+4852+00220\tEurope/Paris\n"
         "CI,BF,GH\t+0519-00402\tAfrica/Abidjan\n"
         "XX\t+0000+00000\t../../outside\n");
    TZ::LOCALTIME_FILE = localtime();
    TZ::ZONEINFO_DIR = zoneinfo();
    TZ::ZONE_TABLE = zone("zone.tab");
    TZ::ZONE_CACHE_FILE = dir / "zones.cache";
    TZ::CLOCK_FILE = dir / "clock";
    TZ::TIMEDATECTL = dir / "timedatectl";
    // The fake logs every argument list to "calls" and answers "show" with a Paris timezone; any
    // other command does nothing and succeeds.
    spew(TZ::TIMEDATECTL, "#!/bin/sh\necho \"$*\" >>'" + (dir / "calls") +
                              "'\n[ \"$1\" = show ] && printf 'NTP=yes\\nTimezone=Europe/Paris\\nLocalRTC=no\\n'\nexit 0\n");
    ::chmod(TZ::TIMEDATECTL.c_str(), 0755);
    // The hooks capture `this`, so TearDown must replace them before the fixture goes away.
    TZ::is_superuser = [this] { return root; };
    TZ::setup_tz_method = [] { return std::string("sysconfig"); };
    TZ::report_warning = [this](const std::string& w) { warnings.push_back(w); };
    Halyard::Logger::STD_LOG_FILE = dir / "error_log";
    Halyard::Logger::PANIC_LOG_FILE = dir / "panic_log";
    Halyard::Logger::clear_singleton_stash();
    TZ::clear_cache();
  }
  void TearDown() override {
    TZ::LOCALTIME_FILE = saved_paths[0];
    TZ::ZONEINFO_DIR = saved_paths[1];
    TZ::ZONE_TABLE = saved_paths[2];
    TZ::ZONE_CACHE_FILE = saved_paths[3];
    TZ::CLOCK_FILE = saved_paths[4];
    TZ::TIMEDATECTL = saved_paths[5];
    TZ::TIME_SERVICE_TIMEOUT = 30;
    TZ::is_superuser = [] { return ::geteuid() == 0; };
    TZ::setup_tz_method = [] { return std::string("timedatectl"); };
    TZ::report_warning = nullptr;
    TZ::clear_cache();
    Halyard::Logger::clear_singleton_stash();
  }
  void link_localtime(const std::string& target) {
    ::unlink(localtime().c_str());
    ASSERT_EQ(::symlink(target.c_str(), localtime().c_str()), 0);
  }
  std::string link_target(const std::string& path) {
    std::error_code ec;
    // The error code keeps read_symlink from throwing; a missing path or a non-link gives "".
    return std::filesystem::read_symlink(path, ec).string();
  }
  std::string calls() { return slurp(dir / "calls"); }
  /// Names in `dir` that look like leftover temporary files.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    // Any name containing ".tmp" counts, catching temporary files left behind by an interrupted
    // write.
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().find(".tmp") != std::string::npos) out.push_back(e.path().string());
    return out;
  }
};

}  // namespace

TEST_F(TimezonesTest, LinkedLocaltimeNamesTheZoneBelowTheZoneDirectory) {
  spew(dir / "custom-zone", content("C"));
  const struct {
    std::string target;
    std::string current;  // get_current_timezone()
    std::string tz;       // calculate_TZ_env()
  } cases[] = {
      {zone("Europe/Berlin"), "Europe/Berlin", "Europe/Berlin"},
      {zone("Etc/UTC"), "UTC", "UTC"},
      {zone("posix/Europe/Berlin"), "posix/Europe/Berlin", "Europe/Berlin"},
      {"zoneinfo/Europe/Paris", "Europe/Paris", "Europe/Paris"},  // relative link
      {zone("Europe/Nowhere"), "UTC", "UTC"},                     // dangling: the default
      {dir / "custom-zone", dir / "custom-zone", dir / "custom-zone"},
  };
  // Examples: a link below the zone directory names the zone, "Etc/UTC" shows as "UTC", a posix/
  // prefix is dropped only for TZ, a relative link resolves against the link's own directory, a
  // dangling link gives the default UTC, and a file outside the zone directory is named by its
  // full path.
  for (const auto& c : cases) {
    link_localtime(c.target);
    EXPECT_EQ(TZ::get_current_timezone(), c.current) << "link to " << c.target;
    EXPECT_EQ(TZ::calculate_TZ_env(), c.tz) << "link to " << c.target;
  }
  EXPECT_EQ(calls(), "") << "the time service is asked only without a local-time file";
}

TEST_F(TimezonesTest, RegularLocaltimeIsMatchedByContent) {
  spew(localtime(), content("P"));
  EXPECT_EQ(TZ::get_current_timezone(), "Europe/Paris");
  EXPECT_EQ(TZ::calculate_TZ_env(), "Europe/Paris");
  // A zone listed first under posix/ never reaches TZ.
  spew(TZ::ZONE_CACHE_FILE, "posix/Europe/Berlin\nEurope/Berlin\nUTC\n");
  // The cache is read after clear_cache and lists posix/Europe/Berlin first: plain
  // get_current_timezone takes that first match, while get_current_timezone(true) and
  // calculate_TZ_env give Europe/Berlin.
  TZ::clear_cache();
  spew(localtime(), content("B"));
  EXPECT_EQ(TZ::get_current_timezone(), "posix/Europe/Berlin");
  EXPECT_EQ(TZ::get_current_timezone(true), "Europe/Berlin");
  EXPECT_EQ(TZ::calculate_TZ_env(), "Europe/Berlin");
}

// Zone files longer than one block of the comparison that are alike up to
// their last byte.
TEST_F(TimezonesTest, LongZoneFilesAreComparedToTheirLastByte) {
  const std::string alike = "TZif2" + std::string(40000, 'z');
  spew(zone("Europe/Berlin"), alike + "B");
  spew(zone("Europe/Paris"), alike + "P");
  spew(localtime(), alike + "P");
  TZ::clear_cache();
  EXPECT_EQ(TZ::get_current_timezone(), "Europe/Paris");
  // The two zones differ only in their final byte; an "X" there matches neither, giving the
  // default UTC.
  spew(localtime(), alike + "X");
  TZ::clear_cache();
  EXPECT_EQ(TZ::get_current_timezone(), "UTC");
}

// Daemons were given the default zone for a local-time file copied from a
// zone the list does not hold, although the file says otherwise.
TEST_F(TimezonesTest, RegularLocaltimeMatchingNoZoneGivesDaemonsTheFileItself) {
  spew(localtime(), content("X"));  // same size as every zone file, other content
  EXPECT_EQ(TZ::get_current_timezone(), "UTC");
  // No zone matches, so the current zone is the default UTC while TZ is ":" followed by the file's
  // path.
  EXPECT_EQ(TZ::calculate_TZ_env(), ":" + localtime());
}

TEST_F(TimezonesTest, NoLocaltimeAsksTheTimeServiceAndRootMakesTheLink) {
  // With no local-time file and the sysconfig method, root asks the service ("show"), links
  // localtime to the answer and appends a quoted ZONE line to the clock file, keeping UTC=true.
  spew(TZ::CLOCK_FILE, "UTC=true\n");
  EXPECT_EQ(TZ::calculate_TZ_env(), "Europe/Paris");
  EXPECT_EQ(link_target(localtime()), zone("Europe/Paris"));
  EXPECT_EQ(slurp(TZ::CLOCK_FILE), "UTC=true\nZONE=\"Europe/Paris\"\n");
  EXPECT_EQ(calls(), "show\n");
  EXPECT_TRUE(leftovers().empty());

  ::unlink(localtime().c_str());
  ::unlink((dir / "calls").c_str());
  // With the timedatectl method the zone is set back through the service, with "--" before the
  // name.
  TZ::setup_tz_method = [] { return std::string("timedatectl"); };
  EXPECT_EQ(TZ::get_current_timezone(), "Europe/Paris");
  EXPECT_EQ(calls(), "show\nset-timezone -- Europe/Paris\n");

  ::unlink(localtime().c_str());
  ::unlink((dir / "calls").c_str());
  // As another user the answer still comes from the service, but nothing is set or linked.
  root = false;
  EXPECT_EQ(TZ::get_current_timezone(), "Europe/Paris");
  EXPECT_EQ(calls(), "show\n") << "another user sets nothing";
  EXPECT_EQ(file_mode(localtime()), 0u) << "another user writes no link";

  // A missing service program leaves the default zone.
  TZ::TIMEDATECTL = dir / "missing";
  EXPECT_EQ(TZ::get_current_timezone(), "UTC");
}

TEST_F(TimezonesTest, HungOrFailingTimeServiceEndsWithTheDefaultZone) {
  spew(dir / "hung", "#!/bin/sh\nexec sleep 60\n");
  spew(dir / "failing", "#!/bin/sh\necho 'Timezone=Europe/Paris'\nexit 1\n");
  ::chmod((dir / "hung").c_str(), 0755);
  ::chmod((dir / "failing").c_str(), 0755);
  // Shortened so the hung script, which sleeps 60 seconds, is given up after 0.3; "failing" prints
  // a zone but exits 1, so its output is not used, and each program gives UTC and exactly one
  // warning.
  TZ::TIME_SERVICE_TIMEOUT = 0.3;
  for (const char* program : {"hung", "failing"}) {
    TZ::TIMEDATECTL = dir / program;
    warnings.clear();
    EXPECT_EQ(TZ::get_current_timezone(), "UTC") << program;
    EXPECT_EQ(warnings.size(), 1u) << program;
  }
  TZ::setup_tz_method = [] { return std::string("timedatectl"); };
  // The failing program from the loop is still configured, so setting through the service returns
  // false.
  EXPECT_FALSE(TZ::set("Europe/Paris"));
  TZ::TIME_SERVICE_TIMEOUT = 30;
}

TEST_F(TimezonesTest, ZoneListFromTheTableCachedForTheProcessAndOnDisk) {
  // The table's names in order, without the one leaving the zone directory, with UTC added last.
  const std::vector<std::string> want = {"Europe/Berlin", "Europe/Paris", "Africa/Abidjan", "UTC"};
  const auto& list = TZ::gettimezones();
  EXPECT_EQ(list, want);
  EXPECT_EQ(&TZ::gettimezones(), &list);
  EXPECT_EQ(slurp(TZ::ZONE_CACHE_FILE), "Europe/Berlin\nEurope/Paris\nAfrica/Abidjan\nUTC\n");
  // Only root writes the cache, with mode 0644 and no temporary file left over.
  EXPECT_EQ(file_mode(TZ::ZONE_CACHE_FILE), 0644u);
  EXPECT_TRUE(TZ::is_valid("Africa/Abidjan"));
  EXPECT_FALSE(TZ::is_valid("../../outside"));
  EXPECT_FALSE(TZ::is_valid("Mars/Olympus"));
  EXPECT_TRUE(leftovers().empty());

  // A fresh cache is believed.
  spew(TZ::ZONE_CACHE_FILE, "Europe/Paris\nUTC\n");
  // After clear_cache a recent, well-formed cache is used as it stands, even when shorter than the
  // table.
  TZ::clear_cache();
  EXPECT_EQ(TZ::gettimezones(), (std::vector<std::string>{"Europe/Paris", "UTC"}));

  // As another user the list is rebuilt from the table but no cache file is written.
  root = false;
  ::unlink(TZ::ZONE_CACHE_FILE.c_str());
  TZ::clear_cache();
  EXPECT_EQ(TZ::gettimezones(), want);
  EXPECT_EQ(file_mode(TZ::ZONE_CACHE_FILE), 0u) << "only root writes the cache";
}

TEST_F(TimezonesTest, UntrustworthyCacheIsRebuilt) {
  const std::vector<std::string> from_table = {"Europe/Berlin", "Europe/Paris", "Africa/Abidjan", "UTC"};
  const struct {
    std::string what;
    std::string content;
    time_t age;
  } cases[] = {
      {"stale", "Europe/Paris\nUTC\n", TZ::CACHE_LIFETIME + 10},
      {"from the future", "Europe/Paris\nUTC\n", -3600},
      {"a name leaving the zone directory", "../../../etc/shadow\nUTC\n", 0},
      {"an empty line", "Europe/Paris\n\nUTC\n", 0},
      {"without the default zone", "Europe/Paris\n", 0},
      {"a name that reads as an option", "--help\nUTC\n", 0},
  };
  // Each cache is rewritten, dated `age` seconds back (negative is in the future), and the table's
  // list is expected instead: too old for CACHE_LIFETIME, dated ahead, a name leaving the zone
  // directory, an empty line, no UTC, and a name starting with "--".
  for (const auto& c : cases) {
    spew(TZ::ZONE_CACHE_FILE, c.content);
    struct timeval times[2] = {{::time(nullptr) - c.age, 0}, {::time(nullptr) - c.age, 0}};
    ASSERT_EQ(::utimes(TZ::ZONE_CACHE_FILE.c_str(), times), 0);
    TZ::clear_cache();
    EXPECT_EQ(TZ::gettimezones(), from_table) << "cache " << c.what;
  }
  // A link in the cache's place is not followed.
  spew(dir / "elsewhere", "Europe/Paris\nUTC\n");
  ::unlink(TZ::ZONE_CACHE_FILE.c_str());
  // With the cache a symlink, the table is used and a warning names the unreadable cache.
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), TZ::ZONE_CACHE_FILE.c_str()), 0);
  TZ::clear_cache();
  root = false;
  EXPECT_EQ(TZ::gettimezones(), from_table);
  EXPECT_FALSE(warnings.empty()) << "an unreadable cache is named in a warning";
}

TEST_F(TimezonesTest, WithoutAZoneTableEveryZoneFileIsListed) {
  ::unlink(TZ::ZONE_TABLE.c_str());
  // Without zone.tab the list is every zone file under the directory sorted by name, posix/ and
  // Etc/ included, then UTC; a warning names the missing table.
  const std::vector<std::string> want = {"Africa/Abidjan", "Etc/UTC",  "Europe/Berlin",
                                         "Europe/Paris",   "posix/Europe/Berlin", "UTC"};
  EXPECT_EQ(TZ::gettimezones(), want);
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings[0].find(TZ::ZONE_TABLE), std::string::npos) << warnings[0];
}

TEST_F(TimezonesTest, SetBySysconfigRewritesTheClockFileAndTheLinkInOneStepEach) {
  link_localtime(zone("Europe/Berlin"));
  spew(TZ::CLOCK_FILE, "# clock\nZONE=\"Europe/Berlin\"\nUTC=true\nZONE=old\n");
  ::chmod(TZ::CLOCK_FILE.c_str(), 0640);
  EXPECT_TRUE(TZ::set("Europe/Paris"));
  // Every ZONE line is replaced by the quoted new zone; the comment, UTC=true and their order
  // stay.
  EXPECT_EQ(slurp(TZ::CLOCK_FILE), "# clock\nZONE=\"Europe/Paris\"\nUTC=true\nZONE=\"Europe/Paris\"\n");
  EXPECT_EQ(link_target(localtime()), zone("Europe/Paris"));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(TZ::calculate_TZ_env(), "Europe/Paris");

  ::unlink(TZ::CLOCK_FILE.c_str());
  EXPECT_TRUE(TZ::set("Africa/Abidjan"));
  // With no clock file, set creates one holding only the ZONE line.
  EXPECT_EQ(slurp(TZ::CLOCK_FILE), "ZONE=\"Africa/Abidjan\"\n");

  // Unknown zones and names leaving the zone directory are refused, leaving the link and giving no
  // warning.
  EXPECT_FALSE(TZ::set("Mars/Olympus"));
  EXPECT_FALSE(TZ::set("../../outside"));
  EXPECT_EQ(link_target(localtime()), zone("Africa/Abidjan"));
  EXPECT_TRUE(warnings.empty()) << warnings.front();
}

// A clock file that could not be read was written back holding only the
// zone, losing every other setting in it.
TEST_F(TimezonesTest, UnreadableClockFileIsNotRewritten) {
  spew(dir / "real-clock", "ZONE=\"UTC\"\nUTC=true\n");
  ASSERT_EQ(::symlink((dir / "real-clock").c_str(), TZ::CLOCK_FILE.c_str()), 0);
  // The clock file is a symlink: set leaves it and its target untouched, returns false and warns
  // once naming the path, yet still re-points the local-time link.
  EXPECT_FALSE(TZ::set("Europe/Paris"));
  EXPECT_EQ(link_target(TZ::CLOCK_FILE), dir / "real-clock");
  EXPECT_EQ(slurp(dir / "real-clock"), "ZONE=\"UTC\"\nUTC=true\n");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(TZ::CLOCK_FILE), std::string::npos) << warnings[0];
  EXPECT_EQ(link_target(localtime()), zone("Europe/Paris")) << "the zone itself is still set";
}

TEST_F(TimezonesTest, SetByTheTimeServiceOrAnUnknownMethod) {
  TZ::setup_tz_method = [] { return std::string("timedatectl"); };
  EXPECT_TRUE(TZ::set("Europe/Berlin"));
  EXPECT_EQ(calls(), "set-timezone -- Europe/Berlin\n");
  // Through the service no clock file is written.
  EXPECT_FALSE(std::filesystem::exists(TZ::CLOCK_FILE));

  // An unknown method throws, and the message names the method.
  TZ::setup_tz_method = [] { return std::string("carrier-pigeon"); };
  try {
    TZ::set("Europe/Berlin");
    FAIL() << "no exception";
  } catch (const Halyard::Exception& e) {
    EXPECT_NE(e.get_string().find("carrier-pigeon"), std::string::npos) << e.get_string();
  }
}
