/*
 * Tests GlobalCache, which reads "<name>.json" from CACHE_DIR once per process and answers keys
 * from its top-level "data" object. A document yields nothing in these cases: it is missing, not
 * valid JSON, not an object with a "data" object, or not a regular file; it is a symlink or a name
 * outside the directory; it is writable by group and others, or, when the test runs as root, owned
 * by another user. lookup additionally reports why. An optional not-before time hides a document
 * whose mtime is not later than that time. reset drops what was loaded, so the fixture resets
 * before and after each test.
 */
#include "Halyard/GlobalCache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <functional>

#include "TestUtil.hpp"

namespace GC = Halyard::GlobalCache;
using halyard_test::spew;
using nlohmann::json;

class GlobalCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GC::CACHE_DIR = dir.path();
    GC::reset();
  }
  void TearDown() override { GC::reset(); }
  halyard_test::TempDir dir;
};

TEST_F(GlobalCacheTest, MalformedDocumentsAreEmptyCaches) {
  // Each case rewrites c.json and then resets, because a document once loaded is kept. Only an
  // object whose "data" object holds "k" answers.
  struct Case {
    const char* what;
    std::string content;
    bool found;
  } cases[] = {
      {"a value", R"({"data":{"k":"v"},"other":1})", true},
      {"not json", "{data", false},
      {"an array", R"([{"data":{"k":1}}])", false},
      {"data not an object", R"({"data":["k"]})", false},
      {"no data", R"({"k":1})", false},
      {"empty file", "", false},
      {"key absent", R"({"data":{"x":1}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    spew(dir / "c.json", c.content);
    GC::reset();
    auto v = GC::data("c", "k");
    EXPECT_EQ(v.has_value(), c.found);
  }
  EXPECT_FALSE(GC::data("missing", "k"));
  std::filesystem::create_directory(dir / "adir.json");
  EXPECT_FALSE(GC::data("adir", "k"));
  spew(dir / "target.json", R"({"data":{"k":1}})");
  std::filesystem::create_symlink(dir / "target.json", dir / "link.json");
  // A directory carrying the .json name is refused like a missing file.
  EXPECT_FALSE(GC::data("link", "k"));  // a link is not followed
  // A name that climbs out of CACHE_DIR is refused.
  EXPECT_FALSE(GC::data("../c", "k"));
  EXPECT_FALSE(GC::data("", "k"));
}

TEST_F(GlobalCacheTest, LoadedOncePerProcessAndNotBeforeRule) {
  spew(dir / "c.json", R"({"data":{"k":1}})");
  // The mtime 1000000 is the boundary for the checks below. A not-before time of 999999 passes,
  // while 1000000 itself hides the value.
  struct utimbuf t {1000000, 1000000};
  ::utime((dir / "c.json").c_str(), &t);
  EXPECT_EQ(GC::data("c", "k"), json(1));
  EXPECT_EQ(GC::data("c", "k", 999999), json(1));
  EXPECT_FALSE(GC::data("c", "k", 1000000));  // must be later than the not-before time
  // Rewriting the file after the first read changes nothing until reset.
  spew(dir / "c.json", R"({"data":{"k":2}})");
  EXPECT_EQ(GC::data("c", "k"), json(1));  // the first reading is kept
  GC::reset();
  EXPECT_EQ(GC::data("c", "k"), json(2));
}

// A cache restored with epoch (or earlier) times used to hide every flag,
// switching PostgreSQL off, although no time rule was asked for.
TEST_F(GlobalCacheTest, EpochTimesHideNothingWithoutANotBeforeTime) {
  // The mtime is set to the epoch and to five seconds before it. Without a not-before argument,
  // the value must still be found in both cases.
  for (time_t when : {time_t{0}, time_t{-5}}) {
    GC::reset();
    spew(dir / "c.json", R"({"data":{"k":1}})");
    struct timespec ts[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "c.json").c_str(), ts, 0), 0);
    EXPECT_EQ(GC::data("c", "k"), json(1)) << when;
  }
}

TEST_F(GlobalCacheTest, OneTruthRuleForFlags) {
  struct Case {
    const char* json;
    bool truth;
  } cases[] = {{"1", true},      {"\"1\"", true},  {"true", true},   {"2", true},   {"\"yes\"", true},
               {"0", false},     {"\"0\"", false}, {"null", false},  {"false", false}, {"\"\"", false},
               {"0.0", false},   {"[]", false},    {"{}", false},    {"[0]", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(GC::is_true(json::parse(c.json)), c.truth);
  }
  EXPECT_FALSE(GC::is_true(std::nullopt));
}

// A value nested far deeper than any flag crashed the reader: copying it
// recursed until the stack ran out.
TEST_F(GlobalCacheTest, DeeplyNestedValueIsDroppedNotACrash) {
  // The value is 100000 brackets deep. The test requires only that the flag beside it still reads
  // as true and that the deep value, if it is returned at all, is an array.
  constexpr int depth = 100000;
  spew(dir / "deep.json",
       R"({"data":{"flag":1,"deep":)" + std::string(depth, '[') + std::string(depth, ']') + "}}");
  EXPECT_TRUE(GC::is_true(GC::data("deep", "flag")));
  auto v = GC::data("deep", "deep");
  if (v) {
    EXPECT_TRUE(v->is_array());
  }
}

// A document that could not be used is told apart from one that lacks the
// key: the first says nothing at all, and its reason is given.
TEST_F(GlobalCacheTest, LookupTellsWhyNothingWasSaid) {
  // Each case builds c.json in its own way. The reason in unread must start with the expected text
  // and must be empty exactly when the document was read. This tells "key absent" apart from an
  // unread document, although neither carries a value.
  struct Case {
    const char* what;
    std::function<void()> make;
    bool has_value;
    std::string unread;  // "" when the document was read
  } cases[] = {
      {"missing", [] {}, false, "it does not exist"},
      {"a directory", [&] { std::filesystem::create_directory(dir / "c.json"); }, false, "it is not a regular file"},
      {"a link", [&] { std::filesystem::create_symlink(dir / "x.json", dir / "c.json"); }, false, "it cannot be read: "},
      {"not json", [&] { spew(dir / "c.json", "{data"); }, false, "it is not valid JSON"},
      {"no data object", [&] { spew(dir / "c.json", R"({"data":[1]})"); }, false, "it has no \"data\" object"},
      {"owned by another user",
       [&] {
         spew(dir / "c.json", R"({"data":{"k":0}})");
         // Passing gid -1 to chown leaves the group unchanged. Changing the owner needs root,
         // hence the skip below.
         ASSERT_EQ(::chown((dir / "c.json").c_str(), 65534, static_cast<gid_t>(-1)), 0);
       },
       false, "it is owned by nobody (uid 65534), not by root"},
      {"writable by others",
       [&] {
         spew(dir / "c.json", R"({"data":{"k":0}})");
         ::chmod((dir / "c.json").c_str(), 0666);
       },
       false, "it is writable by its group and others (mode 0666)"},
      {"key absent", [&] { spew(dir / "c.json", R"({"data":{"x":1}})"); }, false, ""},
      {"key present", [&] { spew(dir / "c.json", R"({"data":{"k":0}})"); }, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only root can give the file to another user, so that case is skipped otherwise.
    if (::geteuid() != 0 && std::string_view(c.what) == "owned by another user") continue;  // root only
    // remove_all clears whatever the previous case left, whether a file, a directory or a link,
    // before the reset and the new setup.
    std::filesystem::remove_all(dir / "c.json");
    GC::reset();
    c.make();
    const auto r = GC::lookup("c", "k");
    EXPECT_EQ(r.value.has_value(), c.has_value);
    EXPECT_TRUE(r.unread.starts_with(c.unread) && (c.unread.empty() == r.unread.empty())) << r.unread;
  }
  // path_of maps a name to CACHE_DIR/<name>.json.
  EXPECT_EQ(GC::path_of("c"), dir / "c.json");
}
