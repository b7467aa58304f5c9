#include "Halyard/RestartSrv/Args.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "Halyard/Exception.hpp"
#include "Halyard/Global.hpp"
#include "TestUtil.hpp"

using namespace Halyard::RestartSrv;
using Args = std::vector<std::string>;

namespace {
std::string show(const Args& a) {
  std::string s;
  for (const auto& x : a) s += "[" + x + "]";
  return s;
}
}  // namespace

TEST(ParseArgv, OptionTable) {
  struct Case {
    Args argv;
    ParsedArgs expected;
    Args left;
  } cases[] = {
      {{}, {RESTART, false, false, 0, {}, {}}, {}},
      {{"--verbose"}, {RESTART, false, false, 1, {}, {}}, {}},
      {{"--verbose", "--verbose"}, {RESTART, false, false, 1, {}, {}}, {}},
      {{"--debug"}, {RESTART, false, false, 2, {}, {}}, {}},
      {{"--debug", "--nodebug"}, {RESTART, false, false, 0, {}, {}}, {}},
      {{"--norestart"}, {0, false, true, 0, {}, {}}, {}},
      {{"--stop", "--nostop"}, {RESTART, false, false, 0, {}, {}}, {}},
      {{"--reload"}, {RELOAD, false, false, 0, {}, {}}, {}},
      {{"--check", "--graceful", "--attempt", "3"}, {0, true, false, 0, {}, {}}, {}},
      {{"--attempt", "3", "--nograceful"}, {RESTART, false, false, 0, std::string("3"), false}, {}},
      {{"--attempt=12", "--graceful"}, {RESTART, false, false, 0, std::string("12"), true}, {}},
      {{"-stop"}, {STOP, false, false, 0, {}, {}}, {}},
      {{"--no-reload"}, {RESTART, false, false, 0, {}, {}}, {}},
      // Unknown arguments stay, in order, and are not reported.
      {{"--force", "restart", "--restart", "--hard", "--from-systemd"},
       {RESTART, false, false, 0, {}, {}},
       {"--force", "restart", "--hard", "--from-systemd"}},
      // "--" is an ordinary unknown word: the options after it still count.
      {{"--", "--stop"}, {STOP, false, false, 0, {}, {}}, {"--"}},
      // --attempt never takes an option as its value; alone it is left over.
      {{"--attempt", "--stop"}, {STOP, false, false, 0, {}, {}}, {"--attempt"}},
      {{"--attempt", "-x"}, {RESTART, false, false, 0, {}, {}}, {"--attempt", "-x"}},
      {{"--attempt"}, {RESTART, false, false, 0, {}, {}}, {"--attempt"}},
      // --norestart drops the action but keeps a check or status asked for.
      {{"--check", "--norestart"}, {0, true, false, 0, {}, {}}, {}},
      {{"--status", "--norestart"}, {0, false, true, 0, {}, {}}, {}},
      {{"--norestart", "--check"}, {0, true, false, 0, {}, {}}, {}},
  };
  for (const auto& c : cases) {
    Halyard::Global::argv() = c.argv;
    ParsedArgs got = parseargv();
    EXPECT_EQ(got, c.expected) << show(c.argv);
    EXPECT_EQ(Halyard::Global::argv(), c.left) << show(c.argv);
  }
}

TEST(ParseArgv, CheckModeHeaderOnlyInCheckMode) {
  ::setenv("RESTARTSRV_CHECKMODE_HEADER", "1", 1);
  halyard_test::CaptureFd out(1);
  Halyard::Global::argv() = {"--status"};
  parseargv();
  Halyard::Global::argv() = {"--check"};
  parseargv();
  std::string printed = out.finish();
  ::unsetenv("RESTARTSRV_CHECKMODE_HEADER");
  EXPECT_EQ(printed, CHECKMODE_HEADER);
}

// A known option in a form it does not take is refused, with a message
// naming the option, before anything is parsed into effect.
TEST(ParseArgv, RefusesKnownOptionsInFormsTheyDoNotTake) {
  struct Case {
    Args argv;
    const char* message;
  } cases[] = {
      {{"--status=1"}, "The option --status takes no value"},
      {{"--check=1"}, "The option --check takes no value"},
      {{"--verbose", "-stop=yes"}, "The option -stop takes no value"},
      {{"--norestart="}, "The option --norestart takes no value"},
      {{"--attempt", "99999999999"}, "The option --attempt takes a whole number from 1 to 1000, not \"99999999999\""},
      {{"--attempt=1001"}, "--attempt takes a whole number"},
      {{"--attempt=0"}, "--attempt takes a whole number"},
      {{"--attempt="}, "--attempt takes a whole number"},
      {{"--attempt", "x2"}, "--attempt takes a whole number"},
      {{"--attempt", "+3"}, "--attempt takes a whole number"},
      // A query with an action: the later one used to win, so "--status
      // --restart" restarted while "--status restart" was refused.
      {{"--stop", "--status"}, "Conflicting request: \"--status\" asks for a report, \"--stop\" for an action"},
      {{"--status", "--stop"}, "Conflicting request: \"--status\" asks for a report, \"--stop\""},
      {{"--status", "--restart"}, "Conflicting request: \"--status\" asks for a report, \"--restart\""},
      {{"-check", "--reload"}, "Conflicting request: \"-check\""},
      {{"--check", "--nostop"}, "Conflicting request: \"--check\""},
  };
  for (const auto& c : cases) {
    auto refusal = refused_argument(c.argv);
    ASSERT_TRUE(refusal.has_value()) << show(c.argv);
    EXPECT_NE(refusal->find(c.message), std::string::npos) << show(c.argv) << ": " << *refusal;
    Halyard::Global::argv() = c.argv;
    EXPECT_THROW(parseargv(), Halyard::Exception) << show(c.argv);
  }
  for (const Args& fine : {Args{"--attempt=1000"}, Args{"--attempt", "1"}, Args{"--", "--stop"}, Args{"--force=1"}})
    EXPECT_EQ(refused_argument(fine), std::nullopt) << show(fine);
  EXPECT_EQ(parse_attempt("007"), 7);
}

TEST(ParseArgv, QueryOptionsInEverySpelling) {
  EXPECT_EQ(query_options({"--status", "-check", "--stop", "--statusx", "x"}), (Args{"--status", "-check"}));
  EXPECT_TRUE(query_options({"--stop", "--", "status"}).empty());
}

// Queries and help in forms nobody reads were passed over as unknown words
// and left the default action: "restartsrv_demo status" restarted.
TEST(UnknownForm, OtherSpellingsOfKnownOptionsAreRefused) {
  struct Case {
    Args argv;
    const char* accepted;  // nullptr: acceptable
  } cases[] = {
      {{"status"}, "--status"},
      {{"check"}, "--check"},
      {{"reload"}, "--reload"},
      {{"help"}, "--help"},
      {{"Status"}, "--status"},
      {{"STOP"}, "stop or --stop"},
      {{"Restart"}, "restart or --restart"},
      {{"--STATUS"}, "--status"},
      {{"--stat"}, "--status"},
      {{"---status"}, "--status"},
      {{"--Check"}, "--check"},
      {{"--chec"}, "--check"},
      {{"--sto"}, "--stop"},
      {{"--rel"}, "--reload"},
      {{"--att", "3"}, "--attempt N"},
      {{"--NoRestart"}, "--norestart"},
      {{"-help"}, "--help"},
      {{"---help"}, "--help"},
      {{"--hel"}, "--help"},
      {{"--help=1"}, "--help"},
      {{"--h"}, "--help"},
      {{"-H"}, "--help"},
      {{"--force=1"}, "--force"},
      {{"--FORCE"}, "--force"},
      {{"-hard"}, "--hard"},
      {{"--from-sys"}, "--from-systemd"},
      {{"-from-systemd"}, "--from-systemd"},
      {{"--from-systemd=yes"}, "--from-systemd"},
      {{"--systemd-service"}, "--systemd-service=UNIT"},
      {{"--systemd-service="}, "--systemd-service=UNIT"},
      {{"--nostat"}, "--nostatus"},
      {{"--ignore-unavail"}, "--ignore-unavailable"},
      {{"--HTML"}, "--html"},
      {{"--jso"}, "--json"},
      {{"-json"}, "--json"},
      {{"--json=1"}, "--json"},
      {{"--skip-config"}, "--skip-config-test"},
      {{"-skip-config-test"}, "--skip-config-test"},
      {{"--Skip-Config-Test"}, "--skip-config-test"},
      {{"--skip-config-test=1"}, "--skip-config-test"},
      {{"--verbose", "--stat", "--debug"}, "--status"},
      // Acceptable: every spelling that some part reads, unknown words, and
      // the service word itself.
      {{"--status", "-check", "--verbose", "-debug", "--nodebug", "--no-debug"}, nullptr},
      {{"--stop", "stop", "start", "restart", "--graceful", "--nograceful", "--attempt", "3"}, nullptr},
      {{"--attempt=3", "--help", "-h", "--force", "-force", "--hard", "--from-systemd"}, nullptr},
      {{"--systemd-service=demo.service", "--nostatus", "--ignore-unavailable", "--html", "--json",
        "--skip-config-test"},
       nullptr},
      // What the entry itself appends for the bare word "start".
      {{"--start"}, nullptr},
      {{"--", "-", "-v", "-x", "--unrelated", "x"}, nullptr},
      // The value of --attempt is not a word of its own.
      {{"--attempt", "status"}, nullptr},
  };
  for (const auto& c : cases) {
    auto refusal = unknown_form(c.argv, "demo");
    if (!c.accepted) {
      EXPECT_EQ(refusal, std::nullopt) << show(c.argv);
      continue;
    }
    ASSERT_TRUE(refusal.has_value()) << show(c.argv);
    EXPECT_TRUE(refusal->starts_with("unknown option ")) << show(c.argv) << ": " << *refusal;
    EXPECT_TRUE(refusal->ends_with(std::string("; did you mean ") + c.accepted + "?")) << show(c.argv) << ": " << *refusal;
  }
  // A service named like a query word (restartsrv__service_ status) is no query.
  EXPECT_EQ(unknown_form({"status", "--status"}, "status"), std::nullopt);
}

// "--stauts", "--top" or "--relaod" was passed over as an unknown word and
// the service was restarted instead of asked about, stopped or reloaded.
TEST(UnknownForm, TyposOfActionOptionsAreRefusedWithTheNearestOption) {
  struct Case {
    Args argv;
    const char* message;  // nullptr: acceptable
  } cases[] = {
      {{"--stauts"}, "unknown option --stauts; did you mean --status?"},
      {{"--stats"}, "unknown option --stats; did you mean --status?"},
      {{"--sattus"}, "unknown option --sattus; did you mean --status?"},
      {{"--top"}, "unknown option --top; did you mean --stop?"},
      {{"--stpo"}, "unknown option --stpo; did you mean --stop?"},
      {{"--chekc"}, "unknown option --chekc; did you mean --check?"},
      {{"--cehck"}, "unknown option --cehck; did you mean --check?"},
      {{"--relaod"}, "unknown option --relaod; did you mean --reload?"},
      {{"--restrat"}, "unknown option --restrat; did you mean --restart?"},
      {{"--rstart"}, "unknown option --rstart; did you mean --restart?"},
      {{"--gracefull"}, "unknown option --gracefull; did you mean --graceful?"},
      {{"--greaceful"}, "unknown option --greaceful; did you mean --graceful?"},
      {{"-stauts"}, "unknown option -stauts; did you mean --status?"},
      {{"--Stauts"}, "unknown option --Stauts; did you mean --status?"},
      {{"--stauts=1"}, "unknown option --stauts=1; did you mean --status?"},
      {{"--verbose", "--chekc", "--stauts"}, "unknown option --chekc; did you mean --check?"},
      {{"status"}, "unknown option status; did you mean --status?"},
      {{"--stat"}, "unknown option --stat; did you mean --status?"},
      // Three edits away, or no option near: ordinary unknown words.
      {{"--sxaxuz"}, nullptr},
      {{"--quiet", "--foreground", "--reboot"}, nullptr},
      // The help, starts too short to name one option, a pasted dash and
      // misspelt query words: a near miss of a query never restarts.
      {{"--hlep"}, "unknown option --hlep; did you mean --help?"},
      {{"--helpp"}, "unknown option --helpp; did you mean --help?"},
      {{"--c"}, "unknown option --c; did you mean --check?"},
      {{"--s"}, "unknown option --s; did you mean --status or --stop?"},
      {{"--re"}, "unknown option --re; did you mean --reload or --restart?"},
      {{"\u2014status"}, "unknown option \u2014status; did you mean --status?"},
      {{"\u2013stop"}, "unknown option \u2013stop; did you mean --stop?"},
      {{"stauts", "relaod"}, "unknown option stauts; did you mean --status?"},
      {{"stat"}, "unknown option stat; did you mean --status?"},
      // Ordinary words far from any query.
      {{"foreground", "now"}, nullptr},
  };
  for (const auto& c : cases) {
    auto refusal = unknown_form(c.argv, "demo");
    if (!c.message) {
      EXPECT_EQ(refusal, std::nullopt) << show(c.argv);
      continue;
    }
    EXPECT_EQ(refusal.value_or("(accepted)"), c.message) << show(c.argv);
  }
}

// Only the options that choose the action were guarded: a near miss of any
// other option ("--jsno" in a fleet script) passed as an unknown word, and the
// run restarted the service with output the script could not read.
TEST(UnknownForm, TyposOfEveryOptionAreRefused) {
  struct Case {
    const char* arg;
    const char* meant;
  } cases[] = {
      {"--jsno", "--json"},
      {"--JSON", "--json"},
      {"-json", "--json"},
      {"--ignore-unavailble", "--ignore-unavailable"},
      {"--ignore_unavailable", "--ignore-unavailable"},
      {"--nostaus", "--nostatus"},
      {"--debgu", "--debug"},
      {"--nodebgu", "--nodebug"},
      {"--verbsoe", "--verbose"},
      {"--atempt", "--attempt N"},
      {"--skip-config-tset", "--skip-config-test"},
      {"--from-sytemd", "--from-systemd"},
      {"--list-action", "--list-actions"},
      {"--froce", "--force"},
      {"--hrad", "--hard"},
      {"--htlm", "--html"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unknown_form({c.arg}, "demo").value_or("(accepted)"),
              std::string("unknown option ") + c.arg + "; did you mean " + c.meant + "?")
        << c.arg;
  // A class's own action word stays its own, however near an option.
  EXPECT_EQ(unknown_form({"--jsno"}, "demo", {"jsno"}), std::nullopt);
}

// Option names written without their dashes ("restartsrv_demo json") passed
// as unknown words and the service was restarted; "nostatus" was taken for
// a typo of "status".
TEST(UnknownForm, OptionNamesWithoutDashesAreRefused) {
  struct Case {
    Args argv;
    const char* meant;  // nullptr: acceptable
  } cases[] = {
      {{"json"}, "--json"},
      {{"jsno"}, "--json"},
      {{"JSON"}, "--json"},
      {{"debug"}, "--debug"},
      {{"debgu"}, "--debug"},
      {{"nodebug"}, "--nodebug"},
      {{"verbose"}, "--verbose"},
      {{"ignore-unavailable"}, "--ignore-unavailable"},
      {{"ignore-unavailble"}, "--ignore-unavailable"},
      {{"hard"}, "--hard"},
      {{"graceful"}, "--graceful"},
      {{"gracefull"}, "--graceful"},
      {{"nostatus"}, "--nostatus"},
      {{"nostaus"}, "--nostatus"},
      {{"norestart"}, "--norestart"},
      {{"force"}, "--force"},
      {{"html"}, "--html"},
      {{"attempt", "3"}, "--attempt N"},
      {{"skip-config-test"}, "--skip-config-test"},
      {{"systemd-service"}, "--systemd-service=UNIT"},
      {{"--verbose", "json"}, "--json"},
      {{"stop", "json"}, "--json"},
      // The words the tool takes bare, words of one or two letters, words
      // far from every option, and the value of --attempt.
      {{"stop"}, nullptr},
      {{"start"}, nullptr},
      {{"restart"}, nullptr},
      {{"x", "on", "js", "now", "foreground", "everything"}, nullptr},
      {{"--attempt", "3"}, nullptr},
  };
  for (const auto& c : cases) {
    auto refusal = unknown_form(c.argv, "demo");
    if (!c.meant) {
      EXPECT_EQ(refusal, std::nullopt) << show(c.argv);
      continue;
    }
    const std::string arg = c.argv.back() == "3" ? c.argv.front() : c.argv.back();
    EXPECT_EQ(refusal.value_or("(accepted)"), "unknown option " + arg + "; did you mean " + c.meant + "?")
        << show(c.argv);
  }
  // The service word and the class's own action words stay the service's.
  EXPECT_EQ(unknown_form({"json"}, "json"), std::nullopt);
  EXPECT_EQ(unknown_form({"hard", "--graceful"}, "demo", {"hard", "graceful"}), std::nullopt);
}

// A class whose objects offer an action of a query's name (restartsrv_X
// reload, restartsrv_X --stats) answers it: neither is refused as a typo.
TEST(UnknownForm, TheServiceClassActionWordsAreNeverRefused) {
  const Args actions{"reload", "stats"};
  for (const Args& argv : {Args{"reload"}, Args{"--reload"}, Args{"stats"}, Args{"--stats"}})
    EXPECT_EQ(unknown_form(argv, "demo", actions), std::nullopt) << show(argv);
  EXPECT_EQ(unknown_form({"status"}, "demo", actions).value_or("(accepted)"),
            "unknown option status; did you mean --status?");
  EXPECT_EQ(unknown_form({"--stauts"}, "demo", actions).value_or("(accepted)"),
            "unknown option --stauts; did you mean --status?");
}

// Refusals quoted the argument byte for byte: an escape sequence in it
// reached the terminal.
TEST(UnknownForm, RefusalsShowControlCharacters) {
  for (const Args& argv : {Args{"--stat=\x1b[2J"}, Args{"--help=\x1b[2J"}}) {
    auto refusal = unknown_form(argv, "demo");
    ASSERT_TRUE(refusal.has_value()) << show(argv);
    EXPECT_EQ(refusal->find('\x1b'), std::string::npos) << *refusal;
    EXPECT_NE(refusal->find("^["), std::string::npos) << *refusal;
  }
  for (const Args& argv : {Args{"--status=\x1b[2J"}, Args{"--attempt", "\x1b[31m5"}}) {
    auto refusal = refused_argument(argv);
    ASSERT_TRUE(refusal.has_value()) << show(argv);
    EXPECT_EQ(refusal->find('\x1b'), std::string::npos) << *refusal;
    EXPECT_NE(refusal->find("^["), std::string::npos) << *refusal;
  }
}

// The run record and the error log name the action a run was asked for
// before the service object decides it; the same rules as parseargv.
TEST(ParseArgv, RequestedActionFollowsTheParser) {
  struct Case {
    std::vector<std::string> argv;
    const char* want;
  } cases[] = {
      {{}, "restart"},
      {{"--json"}, "restart"},
      {{"--stop"}, "stop"},
      {{"--stop", "--nostop"}, "restart"},
      {{"--reload"}, "reload"},
      {{"--status"}, "status"},
      {{"--norestart"}, "status"},
      {{"--check", "--verbose"}, "check"},
      {{"--status", "--stop"}, ""},  // refused: a query with an action
      {{"--status=1"}, ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.argv) shown += a + " ";
    EXPECT_EQ(Halyard::RestartSrv::requested_action(c.argv), c.want) << shown;
  }
}
