#include "Halyard/Config/LoadConfig.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <string>
#include <vector>

#include "Halyard/Config/ConfigFixture.hpp"
#include "TestUtil.hpp"

using namespace std::string_literals;
namespace LoadConfig = Halyard::Config::LoadConfig;
using ConfigMap = LoadConfig::ConfigMap;

namespace {

using ConfigLoadConfig = ConfigTest;

struct ParseCase {
  std::string text;
  ConfigMap expected;
  std::vector<int> malformed_lines;  // named in warnings
};

TEST_F(ConfigLoadConfig, ParseTable) {
  const std::vector<ParseCase> cases = {
      {"", {}, {}},
      {"a=1\nb=2", {{"a", "1"}, {"b", "2"}}, {}},
      {"maxmem=8192\r\nb=\r\n", {{"maxmem", "8192"}, {"b", ""}}, {}},
      {"# comment\n\n   \n  # indented comment\nkey=value\n", {{"key", "value"}}, {}},
      {"url=http://x/?a=b&c=d\n", {{"url", "http://x/?a=b&c=d"}}, {}},
      {"padded=  two words  \nempty=\n", {{"padded", "  two words  "}, {"empty", ""}}, {}},
      {"dotted.key-name_2=x\n", {{"dotted.key-name_2", "x"}}, {}},
      {"k=1\nk=2\n", {{"k", "2"}}, {}},
      {"a=1\nno equals sign\n =space before key\nkey with space=1\n=novalue\nb=2\n", {{"a", "1"}, {"b", "2"}}, {2, 3, 4, 5}},
      {"nul=a\0b\nok=1\n"s, {{"ok", "1"}}, {1}},
  };
  for (const auto& c : cases) {
    halyard_test::spew(log_file(), "");
    EXPECT_EQ(LoadConfig::parse(c.text, "/etc/x.conf"), c.expected) << "input: " << c.text;
    const std::string log = halyard_test::slurp(log_file());
    for (int line : c.malformed_lines)
      EXPECT_NE(log.find("line " + std::to_string(line) + " of the configuration file \"/etc/x.conf\""),
                std::string::npos)
          << "input: " << c.text << "\nlog: " << log;
    if (c.malformed_lines.empty()) {
      EXPECT_EQ(log, "") << "input: " << c.text;
    }
  }
}

TEST_F(ConfigLoadConfig, RenderKeepsCommentsAndMalformedLinesAndAppendsNewKeys) {
  const std::string text = "# site settings\nmaxmem=abc\nnot a setting\nfoo=bar\nmaxmem=1\n# end";
  const ConfigMap data = {{"maxmem", "4096"}, {"foo", "bar"}, {"coredump", "0"}};
  EXPECT_EQ(LoadConfig::render(text, data),
            "# site settings\nmaxmem=abc\nnot a setting\nfoo=bar\nmaxmem=4096\n# end\ncoredump=0\n");
  EXPECT_EQ(LoadConfig::parse(LoadConfig::render(text, data), "x"), data);
}

// A save turned "maxmem=16384", a comment, "maxmem=bogus" into two lines of
// "maxmem=bogus": the administrator's earlier line was lost. A save that
// only adds missing settings changes no line.
TEST_F(ConfigLoadConfig, RenderKeepsEveryLineItDoesNotChange) {
  const std::string cases[] = {
      "maxmem=16384\n# the old one stays for now\nmaxmem=bogus\n",
      "maxmem=16384\r\nmaxmem=8192\r\n",
      "a=1\na=1\n",
      "a=\na=2\na=\n",
      "x=1\n",
  };
  for (const std::string& text : cases) {
    ConfigMap data = LoadConfig::parse(text, "x");
    data.emplace("coredump", "0");
    EXPECT_EQ(LoadConfig::render(text, data), text + "coredump=0\n") << text;
    EXPECT_EQ(LoadConfig::parse(LoadConfig::render(text, data), "x"), data) << text;
  }
}

// Found by fuzzing: a last line ending in a carriage return without a line
// feed kept it in its value, which a save then wrote as a CR LF line end: the
// setting changed on the next read. A value ending in CR cannot be held, and
// a line kept by a save keeps every byte (with one CR fewer, "b=0\r\r" would
// have become a setting).
TEST_F(ConfigLoadConfig, CarriageReturnEndingTheLastLineIsALineEndAndNoValue) {
  EXPECT_EQ(LoadConfig::parse("a=1\r\nb=2\r", "x"), (ConfigMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_FALSE(LoadConfig::valid_value("2\r"));
  EXPECT_TRUE(LoadConfig::valid_value("2\r3"));
  for (const std::string text : {"b=2\r", "c=3\nb=x\r", "b=\r", "c=3\nb=0\r\r\n"}) {
    const ConfigMap data = LoadConfig::parse(text, "x");
    EXPECT_EQ(LoadConfig::parse(LoadConfig::render(text, data), "x"), data) << text;
  }
}

TEST_F(ConfigLoadConfig, RefusesLinksAndNonRegularFiles) {
  halyard_test::spew(dir / "target", "a=1\n");
  ASSERT_EQ(::symlink((dir / "target").c_str(), main_file().c_str()), 0);
  auto linked = LoadConfig::loadConfig(main_file(), lock_file(), {});
  EXPECT_FALSE(linked.data);
  EXPECT_EQ(linked.err, ELOOP);

  auto directory = LoadConfig::loadConfig(dir.path(), lock_file(), {});
  EXPECT_FALSE(directory.data);
  EXPECT_EQ(directory.err, EINVAL);

  auto missing = LoadConfig::loadConfig(dir / "none", lock_file(), {});
  EXPECT_FALSE(missing.data);
  EXPECT_EQ(missing.err, ENOENT);
}

TEST_F(ConfigLoadConfig, LockHeldElsewhereIsWaitedForThenReportedAndTheFileIsStillRead) {
  halyard_test::spew(main_file(), "a=1\n");
  halyard_test::spew(lock_file(), "");
  // flock conflicts between open file descriptions, even in one process.
  Halyard::Sys::UniqueFd other(::open(lock_file().c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(other.get(), LOCK_SH), 0);
  LoadConfig::LOCK_TIMEOUT_SECONDS = 1;

  auto shared = LoadConfig::loadConfig(main_file(), lock_file(), {.lock = true, .rw = false});
  EXPECT_TRUE(shared.lock) << "readers share the lock";

  auto exclusive = LoadConfig::loadConfig(main_file(), lock_file(), {.lock = true, .rw = true});
  EXPECT_FALSE(exclusive.lock);
  EXPECT_NE(exclusive.lock_error.find("still held"), std::string::npos) << exclusive.lock_error;
  EXPECT_EQ(exclusive.data, (ConfigMap{{"a", "1"}}));

  other.reset();
  shared.lock.reset();
  auto free = LoadConfig::loadConfig(main_file(), lock_file(), {.lock = true, .rw = true});
  EXPECT_TRUE(free.lock) << free.lock_error;
}

}  // namespace
