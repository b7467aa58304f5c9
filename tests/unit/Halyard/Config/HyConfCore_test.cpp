#include "Halyard/Config/HyConfCore.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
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

TEST_F(ConfigHyConfCore, RootLoadCompletesAndSavesKeepingCommentsAndUnreadableValuesThenWritesATrustedCache) {
  REQUIRE_ROOT();
  write(main_file(), "# site settings\nmaxmem=8192\nnot a setting\nfoo=bar\n", T);
  ASSERT_EQ(::chmod(main_file().c_str(), 0600), 0);

  auto conf = LoadHyConf::loadhyconf_not_copy();
  const ConfigMap expected = {{"coredump", "0"}, {"foo", "bar"}, {"maxmem", "8192"}, {"skipmailman", "0"}};
  EXPECT_EQ(*conf, expected);
  EXPECT_EQ(halyard_test::slurp(main_file()),
            "# site settings\nmaxmem=8192\nnot a setting\nfoo=bar\ncoredump=0\nskipmailman=0\n");
  EXPECT_EQ(halyard_test::file_mode(main_file()), 0600u);
  const std::string log = halyard_test::slurp(log_file());
  EXPECT_NE(log.find("line 3 of the configuration file \"" + main_file() + "\""), std::string::npos) << log;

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
  auto cached = nlohmann::json::parse(halyard_test::slurp(cache_file()));
  EXPECT_EQ(cached.dump(), nlohmann::json::parse(with_source(nlohmann::json(expected).dump())).dump())
      << "the settings, and the main file they were read from";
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

// An out-of-range maxmem (99999999999999999999, "8192.0") was rewritten in
// the file to the smallest limit: the administrator's value was lost, and
// the daemons got 4096 MiB from then on. A value the tool cannot read stays.
TEST_F(ConfigHyConfCore, ValuesBreakingTheirRuleAreKeptAsWritten) {
  const std::vector<std::string> values = {
      "0", "8192", "", "17592186044415", "17592186044416", "99999999999999999999999", "-1", "+5", " 5",
      "5 \t", "  ", "8192.0", "1e3", "abc",
  };
  halyard_test::spew(main_file(), "");
  for (const auto& value : values) {
    HyConfGuard g({.no_validate = true, .use_lock = false});
    (*g.data)["maxmem"] = value;
    g.validate_keys();
    EXPECT_EQ(g.data->at("maxmem"), value);
    EXPECT_FALSE(g.changed) << "value \"" << value << "\"";
  }
}

TEST_F(ConfigHyConfCore, ASaveNeverReplacesAValueTheToolCouldNotRead) {
  REQUIRE_ROOT();
  for (const char* value : {"99999999999999999999", "8192.0", "-1"}) {
    SCOPED_TRACE(value);
    HyConfGuard::clearcache();
    const std::string text = std::string("# site\nmaxmem=") + value + "\n";
    write(main_file(), text, T);
    auto conf = LoadHyConf::loadhyconf_not_copy();  // adds the missing settings and saves
    EXPECT_EQ(conf->at("maxmem"), value);
    EXPECT_EQ(halyard_test::slurp(main_file()), text + "coredump=0\nskipmailman=0\n");
  }
}

TEST_F(ConfigHyConfCore, SetRefusesWhatTheFileCannotHold) {
  halyard_test::spew(main_file(), "");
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

// The save renamed the text it had read over the main file: an
// administrator's `mv halyard.conf.new halyard.conf` between the read and
// the rename was lost (maxmem=16384 became 8192 again, coredump=1 became 0).
TEST_F(ConfigHyConfCore, ASaveGivesUpWhenTheFileChangedAfterItWasRead) {
  REQUIRE_ROOT();
  const std::string admins = "maxmem=16384\ncoredump=1\n";
  const struct {
    const char* edit;
    std::function<void(const std::string&)> apply;
    const char* left;  // the main file afterwards; nullptr: absent
  } cases[] = {
      {"none", [](const std::string&) {}, "maxmem=8192\ncoredump=0\n"},
      {"mv over it",
       [&](const std::string& path) {
         halyard_test::spew(path + ".new", admins);
         ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
       },
       admins.c_str()},
      {"written in place",
       [&](const std::string& path) {
         halyard_test::spew(path, admins);
         const timespec times[2] = {{T, 0}, {T, 1}};  // one nanosecond later
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       admins.c_str()},
      {"removed", [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edit);
    HyConfGuard::clearcache();
    const size_t logged = exists(log_file()) ? halyard_test::slurp(log_file()).size() : 0;
    write(main_file(), "maxmem=8192\ncoredump=0\n", T);
    HyConfGuard g({.no_validate = true});
    ASSERT_TRUE(g.is_locked && g.rw);
    c.apply(main_file());
    g.set("maxmem", "8192");
    g.set("coredump", "0");
    g.set("added", "1");
    const bool edited = std::string(c.edit) != "none";
    EXPECT_EQ(g.save(), !edited);
    if (c.left) EXPECT_EQ(halyard_test::slurp(main_file()), c.left + std::string(edited ? "" : "added=1\n"));
    else EXPECT_FALSE(exists(main_file()));
    const std::string log = exists(log_file()) ? halyard_test::slurp(log_file()).substr(logged) : "";
    EXPECT_EQ(log.find("changed after it was read; it was not saved") != std::string::npos, edited) << log;
    EXPECT_EQ(names_in(dir.path()).count("halyard.conf.new"), 0u);
    for (const auto& name : names_in(dir.path())) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  }
}

// After a save gave up (the administrator's file was put in place after the
// read, with a preserved time: `cp -p`, an archive's whole seconds), the
// cache was still written from the data read and stamped fresh for the new
// file; later runs believed maxmem=8192 and coredump=0 although the file
// said 16384 and 1.
TEST_F(ConfigHyConfCore, ASaveThatGaveUpWritesNoCache) {
  REQUIRE_ROOT();
  write(main_file(), "maxmem=8192\ncoredump=0\n", T);
  {
    HyConfGuard g({.no_validate = true});
    ASSERT_TRUE(g.is_locked && g.rw);
    write(main_file() + ".new", "maxmem=16384\ncoredump=1\n", T);  // the same second and nanosecond
    ASSERT_EQ(::rename((main_file() + ".new").c_str(), main_file().c_str()), 0);
    g.set("skipmailman", "0");
    EXPECT_FALSE(g.save());
  }
  EXPECT_FALSE(exists(cache_file()));
  HyConfGuard::clearcache();
  auto conf = LoadHyConf::loadhyconf_not_copy();
  EXPECT_EQ(conf->at("maxmem"), "16384");
  EXPECT_EQ(conf->at("coredump"), "1");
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
