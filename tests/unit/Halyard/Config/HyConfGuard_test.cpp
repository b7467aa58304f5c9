/*
 * Tests how HyConfGuard and LoadHyConf decide between the cache file, an in-memory map and a fresh
 * parse of the main file. A cache is trusted only when it is stamped exactly one second after the
 * main file and names that file's device, inode and nanosecond time. It is also refused when its
 * values would not survive validation or could not be written back to the main file. Each test
 * runs under ConfigTest, whose private paths and reset() keep cached maps, memory_only and IN_LOAD
 * from leaking between tests. Tests that need to create, lock or own files as root skip unless the
 * effective user is root.
 */
#include "Halyard/Config/HyConfGuard.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "Halyard/Config/ConfigFixture.hpp"
#include "Halyard/Config/LoadHyConf.hpp"
#include "Halyard/Exception.hpp"
#include "TestUtil.hpp"

using Halyard::Config::ConfigMap;
using Halyard::Config::HyConfGuard;
namespace LoadHyConf = Halyard::Config::LoadHyConf;

namespace {

using ConfigHyConfGuard = ConfigTest;

#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root"

// Loads as a reader that trusts a valid cache and never locks.
ConfigMap read_unlocked(bool* from_cache = nullptr) {
  // loadhyconf lets a valid cache answer, and use_lock false keeps the load from creating or
  // taking the lock file, so non-root tests can run it.
  HyConfGuard g({.loadhyconf = true, .use_lock = false});
  // A null data with cache_is_valid is how this guard shows the answer came from the cache and not
  // from a parse.
  if (from_cache) *from_cache = !g.data && g.cache_is_valid;
  return g.config_copy();
}

// Only offset 1 is trusted; 0, 2, -1 and 3600 seconds all fall back to the main file, so a newer
// cache is refused as well as an older one.
TEST_F(ConfigHyConfGuard, CacheIsTrustedOnlyAtExactlyTheMainFileTimePlusOneSecond) {
  struct Case {
    time_t cache_offset;
    bool trusted;
  };
  for (const Case& c : std::vector<Case>{{1, true}, {0, false}, {2, false}, {-1, false}, {3600, false}}) {
    // Clearing per case keeps the map kept in memory by the previous offset from answering this
    // one.
    HyConfGuard::clearcache();
    write(main_file(), "source=main\n", T);
    write_cache(R"({"source":"cache"})", T + c.cache_offset);
    bool from_cache = false;
    EXPECT_EQ(read_unlocked(&from_cache).at("source"), c.trusted ? "cache" : "main") << "offset " << c.cache_offset;
    EXPECT_EQ(from_cache, c.trusted) << "offset " << c.cache_offset;
  }
}

// The cache was trusted on the main file's time alone: a main file put in
// place with a preserved time (`cp -p`, an archive's whole seconds) was
// served the replaced file's settings.
TEST_F(ConfigHyConfGuard, CacheIsTrustedOnlyForTheMainFileItNames) {
  // Each change keeps the main file's whole-second time T, so only the source identity in the
  // cache can tell it apart.
  const struct {
    const char* change;  // what happens to the main file after the cache was made
    std::function<void(const std::string& main)> apply;
    bool trusted;
  } cases[] = {
      {"none", [](const std::string&) {}, true},
      {"replaced by a file of the same time",
       [](const std::string& main) {
         write(main + ".new", "source=new\n", T);
         ASSERT_EQ(::rename((main + ".new").c_str(), main.c_str()), 0);
       },
       false},
      {"written in place, a nanosecond later in the same second",
       [](const std::string& main) {
         halyard_test::spew(main, "source=new\n");
         const timespec times[2] = {{T, 0}, {T, 1}};
         ASSERT_EQ(::utimensat(AT_FDCWD, main.c_str(), times, 0), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // With in_memory the first load stores the cache's map in memory; the change must then
    // invalidate that copy too, not just the cache file.
    for (bool in_memory : {false, true}) {
      SCOPED_TRACE(in_memory ? "memory cache" : "cache file");
      HyConfGuard::clearcache();
      write(main_file(), "source=main\n", T);
      write_cache(R"({"source":"cache"})", T + 1);
      if (in_memory) {
        ASSERT_EQ(LoadHyConf::loadhyconf_not_copy()->at("source"), "cache");
      }
      c.apply(main_file());
      bool from_cache = false;
      const std::string got = read_unlocked(&from_cache).at("source");
      EXPECT_EQ(got, c.trusted ? "cache" : "new");
      EXPECT_EQ(from_cache, c.trusted);
      if (in_memory) {
        // The shared loader must agree with the fresh guard, proving the stored map was dropped
        // rather than served.
        EXPECT_EQ(LoadHyConf::loadhyconf_not_copy()->at("source"), got);
      }
    }
  }
  // What the cache says it was made from: all four members, whole numbers,
  // else it is not fresh (a cache from an older writer has none of them).
  const std::string dev_ino = with_source("{}").substr(0, with_source("{}").find(",\"@source_mtime_sec"));
  const std::string t = std::to_string(T);
  // Each variant breaks one rule: no members, only device and inode, no nanoseconds, nanoseconds
  // as text, 1000000000 (out of range), -0, or an extra @source_ member.
  for (const std::string& json : {std::string(R"({"source":"cache"})"),
                                  dev_ino + R"(,"source":"cache"})",
                                  dev_ino + R"(,"@source_mtime_sec":)" + t + R"(,"source":"cache"})",
                                  dev_ino + R"(,"@source_mtime_sec":)" + t + R"(,"@source_mtime_nsec":"0","source":"cache"})",
                                  dev_ino + R"(,"@source_mtime_sec":)" + t + R"(,"@source_mtime_nsec":1000000000,"source":"cache"})",
                                  dev_ino + R"(,"@source_mtime_sec":)" + t + R"(,"@source_mtime_nsec":-0,"source":"cache"})",
                                  dev_ino + R"(,"@source_mtime_sec":)" + t + R"(,"@source_mtime_nsec":0,"@source_x":0,"source":"cache"})"}) {
    SCOPED_TRACE(json);
    HyConfGuard::clearcache();
    write(main_file(), "source=main\n", T);
    // write, not write_cache, so the text is used as given without the current source members.
    write(cache_file(), json, T + 1);
    // Starting at true proves that read_unlocked itself clears it.
    bool from_cache = true;
    EXPECT_EQ(read_unlocked(&from_cache).at("source"), "main");
    EXPECT_FALSE(from_cache);
  }
}

// Strings stay, numbers print in decimal (1.5 as "1.5"), true becomes "1", false "" and null drops
// the key; objects, arrays, a non-object, truncated text or a map left empty make the cache
// unusable.
TEST_F(ConfigHyConfGuard, CacheValuesScalarsBecomeTextAndNestedValuesInvalidateTheCache) {
  struct Case {
    std::string json;
    ConfigMap expected;  // empty: the cache is not used
  };
  const std::vector<Case> cases = {
      {R"({"s":"x","i":5,"neg":-2,"big":18446744073709551615,"f":1.5,"t":true,"no":false,"z":null})",
       {{"s", "x"}, {"i", "5"}, {"neg", "-2"}, {"big", "18446744073709551615"}, {"f", "1.5"}, {"t", "1"}, {"no", ""}}},
      {R"({"s":"x","deep":{"a":{"b":1}}})", {}},
      {R"({"s":"x","list":[1,2]})", {}},
      {R"(["s","x"])", {}},
      {R"({"s":"x")", {}},
      {"{}", {}},
      {R"({"z":null})", {}},
  };
  for (const auto& c : cases) {
    HyConfGuard::clearcache();
    write(main_file(), "source=main\n", T);
    write_cache(c.json, T + 1);
    bool from_cache = false;
    ConfigMap got = read_unlocked(&from_cache);
    if (c.expected.empty()) {
      EXPECT_FALSE(from_cache) << c.json;
      EXPECT_EQ(got, (ConfigMap{{"source", "main"}})) << c.json;
    } else {
      EXPECT_TRUE(from_cache) << c.json;
      EXPECT_EQ(got, c.expected) << c.json;
    }
  }
}

// A cache {"maxmem":8192.0} or {"maxmem":-1} was believed and gave daemons
// unlimited memory.
TEST_F(ConfigHyConfGuard, CacheHoldingAValueTheValidationWouldReplaceIsIgnored) {
  // Only the last cache is believed, because its maxmem is valid text and x is not a validated
  // key; the rest carry a maxmem validation would rewrite.
  for (const char* json : {R"({"maxmem":8192.0})", R"({"maxmem":-1})", R"({"maxmem":"abc"})",
                           R"({"maxmem":17592186044416})", R"({"maxmem":"8192","coredump":"1","x":1.5})"}) {
    HyConfGuard::clearcache();
    write(main_file(), "maxmem=8192\n", T);
    write_cache(json, T + 1);
    bool from_cache = false;
    const ConfigMap got = read_unlocked(&from_cache);
    // The test marks the one trusted case by its coredump member.
    const bool believable = std::string(json).find("coredump") != std::string::npos;
    EXPECT_EQ(from_cache, believable) << json;
    if (!believable) {
      EXPECT_EQ(got, (ConfigMap{{"maxmem", "8192"}})) << json;
    }
  }
}

// Found by fuzzing: a cache holding a setting the main file cannot hold (a key
// of other characters, a value with a line break) was taken as the file's.
TEST_F(ConfigHyConfGuard, CacheWithASettingTheMainFileCannotHoldIsNotUsed) {
  // A key with &, an empty key, a value with a line feed and a value with a NUL byte are each
  // unwritable as a line of the main file.
  for (const std::string json : {R"({"s":"x","coredu&pn":false})", R"({"s":"x","":"1"})",
                                 R"({"s":"x","k":"a\nb=c"})", R"({"s":"x","k":"a\u0000b"})"}) {
    HyConfGuard::clearcache();
    write(main_file(), "source=main\n", T);
    write_cache(json, T + 1);
    bool from_cache = true;
    EXPECT_EQ(read_unlocked(&from_cache), (ConfigMap{{"source", "main"}})) << json;
    EXPECT_FALSE(from_cache) << json;
  }
}

// The main file says 1 and the cache 2, so seeing 2 proves the cache answered.
TEST_F(ConfigHyConfGuard, ValidCacheIsTheSameMapOnRepeatedCallsAndAReloadNeverChangesAHeldMap) {
  write(main_file(), "maxmem=1\n", T);
  write_cache(R"({"maxmem":"2"})", T + 1);
  auto first = LoadHyConf::loadhyconf_not_copy();
  auto second = LoadHyConf::loadhyconf_not_copy();
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(first->at("maxmem"), "2");
  // No lock file exists afterwards, since the cache path never opens one.
  EXPECT_FALSE(exists(lock_file())) << "a valid cache is read without locking";

  // loadhyconf hands out a copy, so editing it leaves the shared map alone.
  auto copy = LoadHyConf::loadhyconf();
  copy["maxmem"] = "changed";
  EXPECT_EQ(first->at("maxmem"), "2");

  // The main file changes: the next load answers a new map; the one held
  // before is untouched (it is not replaced under its holder).
  write(main_file(), "maxmem=3\n", T + 10);
  // The main file's time moved to T + 10, so the cache stamped T + 1 no longer matches and this
  // load parses again.
  auto third = LoadHyConf::loadhyconf_not_copy();
  EXPECT_NE(third.get(), first.get());
  EXPECT_EQ(third->at("maxmem"), "3");
  EXPECT_EQ(first->at("maxmem"), "2");
}

// Both writes share second T; with no cache file, nothing is kept between guards, so the second
// value is seen.
TEST_F(ConfigHyConfGuard, WithoutAValidCacheEveryLoadParsesTheMainFile) {
  write(main_file(), "a=1\n", T);
  EXPECT_EQ(read_unlocked(), (ConfigMap{{"a", "1"}}));
  write(main_file(), "a=2\n", T);  // same second: only a valid cache file would hide this
  EXPECT_EQ(read_unlocked(), (ConfigMap{{"a", "2"}}));
}

TEST_F(ConfigHyConfGuard, ReentrancyFlagIsResetWhenAParseThrows) {
  // A directory where the main file should be makes the read fail with IO::ReadError naming the
  // path.
  ASSERT_EQ(::mkdir(main_file().c_str(), 0755), 0);  // not a regular file: the parse fails
  try {
    HyConfGuard g({.use_lock = false});
    ADD_FAILURE() << "a main file that cannot be read must fail the load";
  } catch (const Halyard::Exception& e) {
    EXPECT_TRUE(e.isa("IO::ReadError")) << e.kind();
    EXPECT_NE(e.get_string().find(main_file()), std::string::npos) << e.get_string();
  }
  // The flag must be cleared even though the constructor threw, or every later load would be
  // refused as nested.
  EXPECT_FALSE(HyConfGuard::IN_LOAD);

  ASSERT_EQ(::rmdir(main_file().c_str()), 0);
  halyard_test::spew(main_file(), "a=1\n");
  HyConfGuard g({.use_lock = false});
  EXPECT_EQ(g.config_copy(), (ConfigMap{{"a", "1"}}));

  // Setting IN_LOAD by hand makes load_hyconf_file act as a nested parse; the fixture's TearDown
  // clears the flag afterwards.
  HyConfGuard::IN_LOAD = true;  // as if called from inside a parse
  try {
    g.load_hyconf_file();
    ADD_FAILURE() << "a nested parse must fail";
  } catch (const Halyard::Exception& e) {
    EXPECT_TRUE(e.isa("ProgrammingError")) << e.kind();
  }
  EXPECT_TRUE(HyConfGuard::IN_LOAD) << "the nested call leaves the outer parse's flag alone";
}

TEST_F(ConfigHyConfGuard, MissingMainFileAsRootIsCreatedEmptyRootOwned0644) {
  REQUIRE_ROOT();
  // A restrictive umask shows that the 0644 mode is set explicitly, not inherited from the umask.
  const mode_t saved = ::umask(077);
  {
    HyConfGuard g({.no_validate = true});
    EXPECT_TRUE(g.is_missing);
    EXPECT_EQ(g.config_copy(), ConfigMap{});
  }
  ::umask(saved);
  struct stat st {};
  ASSERT_EQ(::lstat(main_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(ConfigHyConfGuard, DanglingLinkAtTheMainFileIsNeitherFollowedNorCreatedThrough) {
  REQUIRE_ROOT();
  // The link's target does not exist, so following the link would create a file there.
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), main_file().c_str()), 0);
  EXPECT_THROW(HyConfGuard g({.no_validate = true}), Halyard::Exception);
  EXPECT_FALSE(exists(dir / "elsewhere"));
  EXPECT_FALSE(HyConfGuard::IN_LOAD);
}

TEST_F(ConfigHyConfGuard, MainFileBelowARegularFileCountsAsMissing) {
  halyard_test::spew(dir / "file", "");
  // A path under a regular file cannot exist, and both the locking and non-locking loads must
  // treat it as missing without throwing.
  Halyard::ConfigFiles::halyard_config_file = dir / "file/halyard.conf";
  for (bool use_lock : {false, true}) {
    HyConfGuard g({.no_validate = true, .use_lock = use_lock});
    EXPECT_TRUE(g.is_missing) << "use_lock " << use_lock;
    EXPECT_EQ(g.config_copy(), ConfigMap{}) << "use_lock " << use_lock;
  }
}

TEST_F(ConfigHyConfGuard, NonRootWithMissingMainFileGetsTheCacheOrNothingAndCreatesNothing) {
  // Root is needed only to switch to another user in the child, which then loads as non-root.
  REQUIRE_ROOT();  // to become nobody
  // The directory must be readable by the unprivileged child for it to see the cache.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // With no main file the cache stamped T is served as it is; the child's return value becomes the
  // checked exit code.
  write_cache(R"({"a":"cached"})", T);
  EXPECT_EQ(halyard_test::exit_code_without_processes([] {
              auto conf = LoadHyConf::loadhyconf_not_copy();
              return conf->size() == 1 && conf->at("a") == "cached" ? 0 : 1;
            }),
            0);
  ASSERT_EQ(::unlink(cache_file().c_str()), 0);
  // After the cache is removed the non-root load answers an empty map instead of creating the
  // main, lock or cache file.
  EXPECT_EQ(halyard_test::exit_code_without_processes([] { return LoadHyConf::loadhyconf_not_copy()->empty() ? 0 : 1; }),
            0);
  EXPECT_FALSE(exists(main_file()));
  EXPECT_FALSE(exists(lock_file()));
  EXPECT_FALSE(exists(cache_file()));
}

TEST_F(ConfigHyConfGuard, MemoryOnlyTouchesNoFile) {
  REQUIRE_ROOT();  // root would lock, create, save and cache
  write(main_file(), "a=from file\n", T);
  auto given = std::make_shared<const ConfigMap>(ConfigMap{{"a", "from memory"}});
  // memory_only overrides every load: the shared pointer is handed back as is, and the file on
  // disk is never read, written or locked.
  HyConfGuard::memory_only = given;
  EXPECT_EQ(LoadHyConf::loadhyconf_not_copy().get(), given.get());
  EXPECT_EQ(LoadHyConf::loadhyconf(), *given);
  {
    HyConfGuard g;
    EXPECT_EQ(g.config_copy(), *given);
  }
  ASSERT_EQ(::unlink(main_file().c_str()), 0);
  // Even with the main file gone, the in-memory map answers and nothing is created.
  EXPECT_EQ(LoadHyConf::loadhyconf(), *given);
  EXPECT_FALSE(exists(main_file()));
  EXPECT_FALSE(exists(lock_file()));
  EXPECT_FALSE(exists(cache_file()));
}

}  // namespace
