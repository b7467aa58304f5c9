/*
 * Tests for Halyard::Regex: look-behind, \A and \z anchors, word boundaries, numbered captures,
 * replace and replace_all with $N references, split, literal quoting, and caseless matching. A bad
 * pattern raises a Halyard::Exception of kind InvalidArgument whose text contains the pattern. The
 * last test repeats each kind of match past JIT_AFTER.
 */
#include "Halyard/Regex.hpp"

#include <gtest/gtest.h>

#include "Halyard/Exception.hpp"

using Halyard::Regex;

// The error classifier of the output highlighting: look-behind that
// std::regex cannot express.
TEST(Regex, LookBehindOfTheErrorClassifier) {
  // Traced cases: "log-error: x" fails because the look-behind excludes a preceding "log-".
  // "a.err: y" fails because err follows a dot. "[ERR] x" matches through the "]" terminator and
  // CASELESS.
  Regex re(R"((?:(?:(?<!log-)error|(?<![a-zA-Z\.])err)[\]\s:]|:\s*bad \S+ name|\* (?:DIE|FATAL)|\] E ))", Regex::CASELESS);
  struct Case {
    const char* line;
    bool error;
  } cases[] = {
      {"log-error: x", false}, {"xerr: y", false},     {"[ERR] x", true},  {"x err: y", true},
      {"ERROR: boom", true},   {"a.err: y", false},    {"* FATAL x", true}, {"host: bad user name", true},
      {"[x] E oops", true},    {"everything fine", false},
  };
  for (const auto& c : cases) EXPECT_EQ(re.match(c.line), c.error) << c.line;
}

TEST(Regex, AnchorsAndWordBoundaries) {
  Regex number(R"(\A\d+(?:\.\d+)?\z)");
  EXPECT_TRUE(number.match("12.5"));
  EXPECT_FALSE(number.match("12.5\n"));  // \z, unlike $, refuses a trailing newline
  EXPECT_FALSE(number.match("x12"));
  Regex word(R"(\bexim\b)");
  EXPECT_TRUE(word.match("/usr/sbin/exim -bd"));
  EXPECT_FALSE(word.match("eximstats"));
}

TEST(Regex, CapturesReplaceAndSplit) {
  // On "-0530" the sign and two digits form group 1 ("-05") and the last two digits form group 2
  // ("30").
  Regex offset("([-+]?[0-9]{2})([0-9]{2})");
  auto m = offset.search("-0530");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "-05");
  EXPECT_EQ(m->group(2), "30");
  // The greedy .+/ runs to the last slash, so $1 keeps only the final path component.
  EXPECT_EQ(Regex(R"(^.+/(.+)$)").replace("some/dir/restartsrv_exim", "$1"), "restartsrv_exim");
  EXPECT_EQ(Regex("a").replace_all("banana", "o"), "bonono");
  // Runs of newlines split as one separator, and the trailing newline leaves no empty last piece.
  EXPECT_EQ(Regex(R"(\n+)").split("a\n\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Regex(R"(\|)").split("linux|debian|12|0|0"),
            (std::vector<std::string>{"linux", "debian", "12", "0", "0"}));
  auto opt = Regex("(a)|(b)").search("b");
  ASSERT_TRUE(opt);
  // The alternative that did not take part in the match gives an empty optional, not an empty
  // string.
  EXPECT_FALSE(opt->groups[1].has_value());
  EXPECT_EQ(opt->group(2), "b");
}

TEST(Regex, BadPatternRaisesNamingIt) {
  try {
    Regex bad("(unclosed");
    // Reached only if the constructor returned without throwing.
    FAIL();
  } catch (const Halyard::Exception& e) {
    EXPECT_TRUE(e.isa("InvalidArgument"));
    EXPECT_NE(e.get_string().find("(unclosed"), std::string::npos);
  }
}

TEST(Regex, QuoteMatchesLiterally) {
  Regex q(Regex::quote("a.b*(c)"));
  EXPECT_TRUE(q.match("xa.b*(c)y"));
  EXPECT_FALSE(q.match("aXbbc"));
}

// A pattern is compiled to machine code only once it has been matched
// JIT_AFTER times: every kind of match answers the same before and after.
TEST(Regex, AnswersStayTheSameOncePatternIsMatchedOftenEnoughForJit) {
  Halyard::Regex re(R"((?<=\bpid )(\d+)\b)", Halyard::Regex::CASELESS);
  // Running to twice JIT_AFTER makes the same checks run both before and after the compile
  // threshold. "mainpid 42" fails because the look-behind needs a word boundary before pid.
  for (unsigned i = 0; i < Halyard::Regex::JIT_AFTER * 2; ++i) {
    EXPECT_TRUE(re.match("main PID 42 up")) << i;
    EXPECT_FALSE(re.match("mainpid 42")) << i;
    auto m = re.search("x pid 7 y");
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->group(1), "7") << i;
    EXPECT_EQ(re.replace_all("pid 1 pid 22", "N"), "pid N pid N") << i;
    // The split removes only the digits; the look-behind leaves "pid " in the first piece.
    EXPECT_EQ(re.split("a pid 5 b"), (std::vector<std::string>{"a pid ", " b"})) << i;
  }
}
