#include "Halyard/Config/HyConfCore.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Halyard/Config/ConfigFixture.hpp"
#include "Halyard/Config/LoadHyConf.hpp"
#include "TestUtil.hpp"

using Halyard::Config::ConfigMap;
using Halyard::Config::HyConfGuard;
namespace LoadHyConf = Halyard::Config::LoadHyConf;

namespace {

using ConfigHyConfCore = ConfigTest;

#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root"

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = d ? ::readdir(d) : nullptr)
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
  if (d) ::closedir(d);
  return out;
}

// Whether another open file description could take the lock now.
bool lock_is_free(const std::string& path) {
  Halyard::Sys::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST_F(ConfigHyConfCore, RootLoadCompletesCorrectsAndSavesKeepingCommentsThenWritesATrustedCache) {
  REQUIRE_ROOT();
  write(main_file(), "# site settings\nmaxmem=abc\nnot a setting\nfoo=bar\n", T);
  ASSERT_EQ(::chmod(main_file().c_str(), 0600), 0);

  auto conf = LoadHyConf::loadhyconf_not_copy();
  const ConfigMap expected = {{"coredump", "0"}, {"foo", "bar"}, {"maxmem", "4096"}, {"skipmailman", "0"}};
  EXPECT_EQ(*conf, expected);
  EXPECT_EQ(halyard_test::slurp(main_file()),
            "# site settings\nmaxmem=4096\nnot a setting\nfoo=bar\ncoredump=0\nskipmailman=0\n");
  EXPECT_EQ(halyard_test::file_mode(main_file()), 0600u);
  const std::string log = halyard_test::slurp(log_file());
  EXPECT_NE(log.find("line 3 of the configuration file \"" + main_file() + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"maxmem\" in \"" + main_file() + "\" had the invalid value \"abc\""), std::string::npos) << log;

  EXPECT_TRUE(lock_is_free(lock_file()));
  // The cache is written only once the save's second has ended: by this
  // load when it ran across a second boundary, else by a later one.
  std::set<std::string> names = names_in(dir.path());
  names.erase("halyard.conf.cache");
  EXPECT_EQ(names, (std::set<std::string>{"halyard.conf", "halyard.conf.lock", "error_log"}))
      << "no temporary file is left behind";

  // A load after that second writes the cache; the next loads trust it: no
  // parse, so no further warning.
  set_mtime(main_file(), T);
  EXPECT_EQ(*LoadHyConf::loadhyconf_not_copy(), expected);
  EXPECT_EQ(mtime_of(cache_file()), T + 1);
  EXPECT_EQ(nlohmann::json::parse(halyard_test::slurp(cache_file())).get<ConfigMap>(), expected);
  const std::string logged = halyard_test::slurp(log_file());
  auto again = LoadHyConf::loadhyconf_not_copy();
  EXPECT_EQ(*again, expected);
  EXPECT_EQ(LoadHyConf::loadhyconf_not_copy().get(), again.get());
  EXPECT_EQ(halyard_test::slurp(log_file()), logged);
}

TEST_F(ConfigHyConfCore, DefaultsFileOverridesAndExtendsTheBuiltInDefaults) {
  REQUIRE_ROOT();
  halyard_test::spew(dir / "halyard.conf.defaults", "maxmem=8192\nextra=yes\n");
  halyard_test::spew(main_file(), "coredump=1\n");
  HyConfGuard g;
  EXPECT_EQ(*g.data, (ConfigMap{{"coredump", "1"}, {"extra", "yes"}, {"maxmem", "8192"}, {"skipmailman", "0"}}));
}

TEST_F(ConfigHyConfCore, ValuesBreakingTheirRuleAreReplacedByTheDefault) {
  struct Case {
    std::string value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"0", "0"},
      {"8192", "8192"},
      {"", ""},                                  // false: the readers take it as 0
      {"17592186044415", "17592186044415"},      // the largest MiB count whose bytes fit a limit
      {"17592186044416", "4096"},                // times 1048576 would wrap
      {"99999999999999999999999", "4096"},
      {"-1", "4096"},
      {"+5", "4096"},
      {" 5", " 5"},                              // blanks around a number do not count
      {"5 \t", "5 \t"},
      {"  ", "  "},                              // false, as empty
      {"8192.0", "4096"},
      {"1e3", "4096"},
      {"abc", "4096"},
  };
  halyard_test::spew(main_file(), "");
  for (const auto& c : cases) {
    HyConfGuard g({.no_validate = true, .use_lock = false});
    (*g.data)["maxmem"] = c.value;
    g.validate_keys();
    EXPECT_EQ(g.data->at("maxmem"), c.expected) << "value \"" << c.value << "\"";
    EXPECT_EQ(g.changed, c.value != c.expected) << "value \"" << c.value << "\"";
  }
  HyConfGuard g({.no_validate = true, .use_lock = false});
  EXPECT_FALSE(g.set("a", "two\nlines"));
  EXPECT_FALSE(g.set("bad key", "x"));
  EXPECT_FALSE(g.changed);
}

// With the lock held elsewhere the load waited silently, then logged that
// default values were added to the file, although nothing was saved.
TEST_F(ConfigHyConfCore, LockHeldElsewhereSavesAndCachesNothingAndSaysSo) {
  REQUIRE_ROOT();
  write(main_file(), "foo=bar\n", T);
  halyard_test::spew(lock_file(), "");
  Halyard::Sys::UniqueFd other(::open(lock_file().c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
  Halyard::Config::LoadConfig::LOCK_TIMEOUT_SECONDS = 1;

  auto conf = LoadHyConf::loadhyconf_not_copy();
  EXPECT_EQ(conf->at("foo"), "bar");
  EXPECT_EQ(conf->at("maxmem"), "4096") << "the defaults still apply in memory";
  EXPECT_EQ(halyard_test::slurp(main_file()), "foo=bar\n");
  EXPECT_EQ(mtime_of(main_file()), T);
  EXPECT_FALSE(exists(cache_file()));
  const std::string log = halyard_test::slurp(log_file());
  EXPECT_NE(log.find("could not lock the configuration file \"" + main_file() + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("is held by another process; waiting up to 1 seconds"), std::string::npos) << log;
  EXPECT_NE(log.find("\"" + main_file() + "\" was not saved: its lock is held by another process"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("were added"), std::string::npos) << log;
}

TEST_F(ConfigHyConfCore, AForkedChildNeverReleasesTheParentsLock) {
  REQUIRE_ROOT();
  write(main_file(), "foo=bar\n", T);
  HyConfGuard g;
  ASSERT_TRUE(g.is_locked);
  ASSERT_FALSE(lock_is_free(lock_file()));
  const pid_t child = ::fork();
  if (child == 0) {
    g.release_lock();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(lock_is_free(lock_file()));
  g.release_lock();
  EXPECT_TRUE(lock_is_free(lock_file()));
  EXPECT_FALSE(g.is_locked);
}

TEST_F(ConfigHyConfCore, NoCacheForAMainFileChangedAfterItWasRead) {
  REQUIRE_ROOT();
  write(main_file(), "a=1\n", T);
  {
    HyConfGuard g({.no_validate = true});
    ASSERT_TRUE(g.is_locked);
    write(main_file(), "a=2\n", T + 5);  // an editor writing in place, without the lock
  }
  EXPECT_FALSE(exists(cache_file()));
  EXPECT_EQ(LoadHyConf::loadhyconf_not_copy()->at("a"), "2");
}

// The cache was stamped the main file's second plus one while that second
// was still running: an edit later in it left a cache that stayed valid
// with the old values.
TEST_F(ConfigHyConfCore, NoCacheWhileTheMainFilesModificationSecondHasNotEnded) {
  REQUIRE_ROOT();
  const time_t this_second_or_later = ::time(nullptr) + 60;
  write(main_file(), "a=1\n", this_second_or_later);
  { HyConfGuard g({.no_validate = true}); }
  EXPECT_FALSE(exists(cache_file()));
  write(main_file(), "a=2\n", this_second_or_later);  // an edit within that second
  HyConfGuard::clearcache();
  EXPECT_EQ(LoadHyConf::loadhyconf_not_copy()->at("a"), "2");
}

TEST_F(ConfigHyConfCore, AValueThatIsNotUtf8IsServedButNotCached) {
  REQUIRE_ROOT();
  write(main_file(), "name=caf\xe9\n", T);
  auto conf = LoadHyConf::loadhyconf_not_copy();
  EXPECT_EQ(conf->at("name"), "caf\xe9");
  EXPECT_FALSE(exists(cache_file()));
  EXPECT_EQ(halyard_test::slurp(main_file()), "name=caf\xe9\ncoredump=0\nmaxmem=4096\nskipmailman=0\n");
}

}  // namespace
