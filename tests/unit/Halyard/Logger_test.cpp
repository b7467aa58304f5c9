// Levels, echo rules, line format, sharing and the debug entry of the logger.
// File handling and concurrent writers are in Logger/Files_test.cpp.
#include "Halyard/Logger.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <functional>

#include "Halyard/Exception.hpp"
#include "Halyard/Regex.hpp"
#include "Halyard/Logger/Fixture.hpp"
#include "Halyard/Output/Formatted/Plain.hpp"
#include "Halyard/Output/TestSupport.hpp"

using Halyard::Logger;
using Halyard::LoggerOptions;
using Halyard::LogRecord;
using halyard_test::LoggerTest;
using halyard_test::StdioRig;

namespace {

// Matches the bracketed prefix of a file line: date, time and a signed four-digit zone offset such
// as +0200.
const char* kStamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} [-+]\d{4}\])";

// When both standard input and standard output are terminals, info's short form goes to standard
// output and warn's goes to standard error. The echo drops the stamp, and log_pid adds a "[pid N]"
// tag only to the file line.
TEST_F(LoggerTest, FileLineAndShortEchoAtATerminal) {
  std::string out, err;
  {
    // The second and third arguments set whether standard input and standard output look like
    // terminals. The inner block ends the rig, which restores the real streams, before any
    // expectation prints.
    StdioRig rig(dir_, true, true);
    EXPECT_TRUE(Logger::get()->info("service restarted"));
    EXPECT_TRUE(Logger::get({.log_pid = true})->warn("slow start"));
    out = rig.out();
    err = rig.err();
  }
  // The \A and \z anchors demand that the log hold exactly these two lines and nothing else.
  Halyard::Regex lines(std::string(R"(\A)") + kStamp + R"( info \[restartsrv_exim\] service restarted\n)" + kStamp +
                       R"( warn \[restartsrv_exim\] \[pid )" + std::to_string(::getpid()) + R"(\] slow start\n\z)");
  EXPECT_TRUE(lines.match(log())) << log();
  EXPECT_EQ(out, "info [restartsrv_exim] service restarted\n");
  EXPECT_EQ(err, "warn [restartsrv_exim] slow start\n");
}

// Where each level's short form goes, for every terminal state of standard
// input and output. The file line is written in every case.
TEST_F(LoggerTest, EchoRulesByLevelAndTerminalState) {
  // Which stream is expected depends on the terminal state. The standard output columns follow
  // whether standard output is a terminal, and the standard error columns follow whether standard
  // input is one.
  struct Case {
    const char* what;
    std::function<void()> call;
    bool to_stdout_at_tty;     // when standard output is a terminal
    bool to_stdout_redirected; // when it is not
    bool to_stderr_with_tty_stdin;
    bool to_stderr_without;
  } cases[] = {
      {"info", [] { Logger::get()->info("m"); }, true, false, false, false},
      {"out", [] { Logger::get()->out("m"); }, true, false, false, false},
      {"info use_stdout", [] { Logger::get({.use_stdout = true})->info("m"); }, true, true, false, false},
      {"info open_now", [] { Logger::get({.open_now = true})->info("m"); }, false, false, false, false},
      {"warn", [] { Logger::get()->warn("m"); }, false, false, true, false},
      {"warning", [] { Logger::get()->warning("m"); }, false, false, true, false},
      {"error", [] { Logger::get()->error("m"); }, false, false, true, false},
      {"invalid", [] { Logger::get()->invalid("m"); }, false, false, false, false},
      {"deprecated", [] { Logger::get()->deprecated("m"); }, false, false, false, false},
      {"debug forced", [] { Logger::get()->debug("m", {.force = true}); }, true, false, false, false},
      {"debug to both", [] { Logger::get()->debug("m", {.force = true, .output = 3}); }, true, true, true, true},
      {"record output 2", [] { Logger::get()->logger({.message = "m", .level = "error", .output = 2}); }, false,
       false, true, true},
  };
  // Twelve cases times four terminal combinations give 48 runs, each checked for the echo's
  // presence and for growth of the file.
  for (const auto& c : cases) {
    for (bool stdin_tty : {false, true}) {
      for (bool stdout_tty : {false, true}) {
        // The log is snapshotted before each run so the growth check covers this run alone.
        std::string before = log(), out, err;
        {
          StdioRig rig(dir_, stdin_tty, stdout_tty);
          c.call();
          out = rig.out();
          err = rig.err();
        }
        std::string where = std::string(c.what) + " stdin_tty=" + std::to_string(stdin_tty) +
                            " stdout_tty=" + std::to_string(stdout_tty);
        // For example, "warn" with a terminal on standard input wants standard error. Without one
        // it wants no echo at all, even when standard output is a terminal.
        bool want_out = stdout_tty ? c.to_stdout_at_tty : c.to_stdout_redirected;
        bool want_err = stdin_tty ? c.to_stderr_with_tty_stdin : c.to_stderr_without;
        // The search ignores the level word, so it works for every case, including the debug and
        // record ones.
        EXPECT_EQ(out.find("[restartsrv_exim] m\n") != std::string::npos, want_out) << where << " out=" << out;
        EXPECT_EQ(err.find("[restartsrv_exim] m\n") != std::string::npos, want_err) << where << " err=" << err;
        EXPECT_GT(log().size(), before.size()) << where;
      }
    }
  }
}

// timestamp_prefix puts the stamp on the echo too. use_fullmsg echoes the whole stamped line. An
// empty message becomes PLACEHOLDER_MESSAGE.
TEST_F(LoggerTest, EchoVariantsAndDisabledOutput) {
  std::string out, err;
  {
    StdioRig rig(dir_, true, true);
    Logger::get({.timestamp_prefix = true})->info("with stamp");
    Logger::get()->logger({.message = "full", .level = "error", .output = 2, .use_fullmsg = true});
    Logger::get()->logger({.message = "", .level = "error", .output = 2});
    // Once set, this suppresses both echoes that follow in this block, but the file writes still
    // happen.
    Logger::DISABLE_OUTPUT = true;
    Logger::get()->info("silent");
    Logger::get()->warn("silent");
    out = rig.out();
    err = rig.err();
  }
  EXPECT_TRUE(Halyard::Regex(std::string(R"(\A)") + kStamp + R"( info \[restartsrv_exim\] with stamp\n\z)").match(out))
      << out;
  // The pattern is anchored only at the start because standard error holds a second line, which
  // the next check looks for.
  EXPECT_TRUE(Halyard::Regex(std::string(R"(\A)") + kStamp + R"( error \[restartsrv_exim\] full\n)").match(err)) << err;
  EXPECT_NE(err.find("error [restartsrv_exim] " + Logger::PLACEHOLDER_MESSAGE + "\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("silent"), std::string::npos);
  EXPECT_NE(log().find("warn [restartsrv_exim] silent"), std::string::npos);  // the file still gets it
}

// raw adds no stamp, no level and no newline, and it echoes nothing, so two calls simply
// concatenate in the file.
TEST_F(LoggerTest, RawWritesExactlyWhatIsPassed) {
  StdioRig rig(dir_, true, true);
  EXPECT_TRUE(Logger::get()->raw("partial line"));
  EXPECT_TRUE(Logger::get()->raw(" and more"));
  std::string out = rig.out(), err = rig.err();
  // The rig is not scoped in a block here, so it is restored by hand before the expectations
  // print.
  rig.restore();
  EXPECT_EQ(log(), "partial line and more");
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

// panic echoes to standard error even without terminals. It writes the same stamped line to the
// main log and to the panic log, then throws a Logger::Die exception whose text names the process
// id.
TEST_F(LoggerTest, PanicWritesBothLogsEchoesAndThrows) {
  std::string err;
  std::optional<Halyard::Exception> caught;
  {
    StdioRig rig(dir_, false, false);  // echoes to standard error even without a terminal
    try {
      Logger::get()->panic("disk on fire");
    } catch (const Halyard::Exception& e) {
      // The exception is copied out so the checks can run after the rig has restored the streams.
      caught = e;
    }
    err = rig.err();
  }
  ASSERT_TRUE(caught);
  EXPECT_TRUE(caught->isa("Logger::Die"));
  EXPECT_EQ(caught->get_string(), "panic in process " + std::to_string(::getpid()) + ": disk on fire");
  EXPECT_EQ(err, "panic [restartsrv_exim] disk on fire\n");
  Halyard::Regex line(std::string(R"(\A)") + kStamp + R"( panic \[restartsrv_exim\] disk on fire\n\z)");
  EXPECT_TRUE(line.match(log())) << log();
  EXPECT_TRUE(line.match(panic_log())) << panic_log();
}

// die, fatal and throw_ all throw the same "die in process PID" text, and a record with die set
// throws too. None of them touch the panic log. invalid and deprecated return true and do reach
// it, and deprecated also reaches the main log.
TEST_F(LoggerTest, WhichLevelsThrowAndWhichReachThePanicLog) {
  StdioRig rig(dir_, false, false);
  auto logger = Logger::get();
  // The unary plus turns each capture-less lambda into a plain function pointer, so the braced
  // list has a single element type.
  for (auto call : {+[](Logger& l) { l.die("a"); }, +[](Logger& l) { l.fatal("a"); },
                    +[](Logger& l) { l.throw_("a"); }}) {
    try {
      call(*logger);
      ADD_FAILURE() << "die did not throw";
    } catch (const Halyard::Exception& e) {
      EXPECT_EQ(e.get_string(), "die in process " + std::to_string(::getpid()) + ": a");
    }
  }
  EXPECT_THROW(logger->logger({.message = "b", .level = "error", .die = true}), Halyard::Exception);
  EXPECT_EQ(panic_log(), "");  // die is not a panic
  EXPECT_TRUE(logger->invalid("bad input"));
  EXPECT_TRUE(logger->deprecated("old call"));
  rig.restore();
  EXPECT_NE(panic_log().find("invalid [restartsrv_exim] bad input\n"), std::string::npos);
  EXPECT_NE(panic_log().find("deprecated [restartsrv_exim] old call\n"), std::string::npos);
  EXPECT_NE(log().find("deprecated [restartsrv_exim] old call\n"), std::string::npos);
}

// `get` hands out one shared instance per option signature. `cloned` counts the hand-outs after
// the first, so two `get` calls give 1.
TEST_F(LoggerTest, SharedInstancesPerOptionSignature) {
  auto a = Logger::get();
  auto b = Logger::get();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->cloned(), 1);
  EXPECT_EQ(&Logger::default_logger(), a.get());
  // no_load_from_cache builds a private instance, and the stash keeps the shared one.
  auto fresh = Logger::get({.no_load_from_cache = true});
  EXPECT_NE(fresh.get(), a.get());
  EXPECT_EQ(Logger::get().get(), a.get());  // the private one did not replace it
  EXPECT_NE(Logger::get({.log_pid = true}).get(), a.get());
  EXPECT_EQ(Logger::get({.log_pid = true}).get(), Logger::get({.log_pid = true}).get());
  // Dropping the stash forces the next `get` to build a new instance.
  Logger::clear_singleton_stash();
  EXPECT_NE(Logger::get().get(), a.get());

  // The signature is the class name followed by the set options as key=value, in alphabetical
  // order and not in the order given. Booleans are shown as 0 or 1.
  EXPECT_EQ(Logger::option_signature({}), "Halyard::Logger:(no options)");
  EXPECT_EQ(Logger::option_signature({.backtrace = false, .log_pid = true, .alternate_logfile = "/x/y"}),
            "Halyard::Logger:alternate_logfile=/x/y,backtrace=0,log_pid=1");
  // Asking to open files at once while also using no files is refused with an exception.
  EXPECT_THROW(Logger::get({.open_now = true, .use_no_files = true}), Halyard::Exception);
}

TEST_F(LoggerTest, StackTraceSettingIsReevaluatedAtEveryConstruction) {
  EXPECT_FALSE(Logger::get()->get_backtrace());
  // Creating the touch file changes the answer even for the already shared default instance.
  halyard_test::spew(Logger::TRACE_TOUCH_FILE, "");
  EXPECT_TRUE(Logger::get()->get_backtrace());  // same object, new answer
  EXPECT_FALSE(Logger::get({.backtrace = false})->get_backtrace());
  // The global switch overrides an explicit request. It is set back at once so later tests see the
  // default.
  Logger::ENABLE_BACKTRACE = false;
  EXPECT_FALSE(Logger::get({.backtrace = true})->get_backtrace());
  Logger::ENABLE_BACKTRACE = true;
  ::unlink(Logger::TRACE_TOUCH_FILE.c_str());
  EXPECT_TRUE(Logger::get({.backtrace = false})->get_backtrace());
}

// warn with backtrace on appends "  #N" frame lines after the message. The first frame is the
// caller's, not the logger's own, and the trace reaches gtest's Test::Run. info never gets a
// trace.
TEST_F(LoggerTest, StackTraceFollowsTheMessageWithoutTheLoggersOwnFrames) {
  StdioRig rig(dir_, false, false);
  Logger::get({.backtrace = true})->warn("where am I");
  Logger::get({.backtrace = true})->info("info never carries a trace");
  rig.restore();
  std::string text = log();
  auto at = text.find("where am I\n  #0 ");
  ASSERT_NE(at, std::string::npos) << text;
  // The offset 16 skips "where am I" (10 characters), the newline (1) and "  #0 " (5), which
  // leaves the text of frame #0 up to its newline.
  std::string first_frame = text.substr(at + 16, text.find('\n', at + 16) - at - 16);
  EXPECT_EQ(first_frame.find("Halyard::Logger::"), std::string::npos) << first_frame;
  EXPECT_NE(text.find("testing::Test::Run()"), std::string::npos) << text;
  EXPECT_NE(text.find("info never carries a trace\n"), std::string::npos);
  EXPECT_EQ(text.find("info never carries a trace\n  #0"), std::string::npos);
}

// The name is what follows the last slash, cut at the first dot and then at the first blank.
// Running the slash rule first is why "dir.d/tool" gives "tool" and not "dir".
TEST_F(LoggerTest, ProgramNameFromTheInvocationName) {
  struct Case {
    const char* invoked;
    const char* logged;
  } cases[] = {
      {"dir/tool.x y", "tool"},
      {"some/dir/restartsrv_exim", "restartsrv_exim"},
      {"restartsrv_exim.real", "restartsrv_exim"},
      {"/usr/local/bin/restartsrv_base", "restartsrv_base"},
      {"tool with words", "tool"},
      {"dir.d/tool", "tool"},  // the dot rule runs on what the slash rule left
  };
  for (const auto& c : cases) {
    Halyard::Global::program_name() = c.invoked;
    // The result is cached per process, so each case must forget it before its lookup counts.
    Logger::forget_process_caches();
    EXPECT_EQ(Logger::find_progname(), c.logged) << c.invoked;
  }
  // Cached for the process, looked up again in a child.
  Halyard::Global::program_name() = "other";
  // Without clearing the cache, the last case's "tool" is still returned and the new name is
  // ignored.
  EXPECT_EQ(Logger::find_progname(), "tool");
  // The child reports through its exit code because its expectations would not reach the parent.
  // _exit skips the test framework's exit handlers in the child.
  pid_t child = ::fork();
  if (child == 0) _exit(Logger::find_progname() == "other" ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A status of 0 means the child exited normally with code 0, which means it saw "other".
  EXPECT_EQ(status, 0);
  // Without a recorded name, the process's own argv[0].
  Halyard::Global::program_name().clear();
  Logger::forget_process_caches();
  // This is the basename of the test binary's own argv[0].
  EXPECT_EQ(Logger::find_progname(), "unit_tests");
}

// While debugging is off, debug returns an empty result and echoes nothing. The log file is not
// even created.
TEST_F(LoggerTest, DebugOffWritesNothing) {
  StdioRig rig(dir_, true, true);
  EXPECT_FALSE(Logger::get()->debug("quiet"));
  EXPECT_FALSE(Logger::get()->debug(nlohmann::json{{"a", 1}}));
  EXPECT_FALSE(Halyard::Debug::log_debug("quiet"));
  std::string out = rig.out();
  rig.restore();
  EXPECT_EQ(out, "");
  EXPECT_FALSE(exists("error_log"));
}

TEST_F(LoggerTest, DebugMessagesAndPrefixes) {
  StdioRig rig(dir_, false, false);
  // Level 1 turns debugging on, and debug then returns the record it wrote.
  Halyard::Debug::set_level(1);
  auto logger = Logger::get();
  auto rec = logger->debug("plain");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->message, "plain");
  EXPECT_EQ(rec->level, "debug");
  EXPECT_EQ(rec->output, 1);
  EXPECT_EQ(rec->service, "restartsrv_exim");
  // The call with an empty message sits on the next line, and the structured call four lines below
  // it, so the expected messages use line and line + 4.
  const int line = __LINE__ + 1;
  auto missing = logger->debug("");
  auto numeric = logger->debug("42.5");
  auto number = logger->debug(nlohmann::json(7));
  // The trailing newline stops the text from counting as a number, so it is kept as given.
  auto not_numeric = logger->debug("42.5\n");
  // nlohmann::json stores object keys sorted, so the dump puts "name" before "pid".
  auto structured = logger->debug(nlohmann::json{{"pid", 12}, {"name", "exim"}});
  auto forwarded = Halyard::Debug::log_debug("via the facility");
  rig.restore();
  EXPECT_EQ(missing->message, std::string("Debug call without a message at ") + __FILE__ + " line " + std::to_string(line));
  EXPECT_EQ(numeric->message, "Debug number: 42.5");
  EXPECT_EQ(number->message, "Debug number: 7");
  EXPECT_EQ(not_numeric->message, "42.5\n");
  EXPECT_EQ(structured->message, std::string("Debug value at ") + __FILE__ + " line " + std::to_string(line + 4) +
                                     ": {\"name\":\"exim\",\"pid\":12}");
  EXPECT_TRUE(forwarded);
  for (const char* text : {"debug [restartsrv_exim] plain\n", "Debug number: 42.5\n",
                           "{\"name\":\"exim\",\"pid\":12}\n", "via the facility\n"})
    EXPECT_NE(log().find(text), std::string::npos) << text;
}

// Each Debug::log_* call writes through the shared logger at its own level, and die and panic
// throw as their logger methods do.
TEST_F(LoggerTest, DebugFacilityForwardsToTheSharedLogger) {
  StdioRig rig(dir_, false, false);
  EXPECT_TRUE(Halyard::Debug::log_error("e1"));
  EXPECT_TRUE(Halyard::Debug::log_warn("w1"));
  EXPECT_TRUE(Halyard::Debug::log_info("i1"));
  EXPECT_TRUE(Halyard::Debug::log_invalid("v1"));
  EXPECT_TRUE(Halyard::Debug::log_deprecated("d1"));
  EXPECT_THROW(Halyard::Debug::log_die("x1"), Halyard::Exception);
  EXPECT_THROW(Halyard::Debug::log_panic("p1"), Halyard::Exception);
  rig.restore();
  for (const char* text : {"error [restartsrv_exim] e1\n", "warn [restartsrv_exim] w1\n", "info [restartsrv_exim] i1\n",
                           "invalid [restartsrv_exim] v1\n", "deprecated [restartsrv_exim] d1\n",
                           "die [restartsrv_exim] x1\n", "panic [restartsrv_exim] p1\n"})
    EXPECT_NE(log().find(text), std::string::npos) << text;
  // This is seven reuses of the shared instance, counted as in the sharing test: the first
  // hand-out is not counted.
  EXPECT_EQ(Logger::get()->cloned(), 7);
}

// With the sandbox marker present, invalid also writes a warn "Notification" line to the file, and
// deprecated throws.
TEST_F(LoggerTest, DevelopmentSandboxMode) {
  halyard_test::spew(Logger::DEV_SANDBOX_FILE, "");
  std::string out, err;
  std::optional<Halyard::Exception> caught;
  {
    StdioRig rig(dir_, false, true);
    EXPECT_TRUE(Logger::get()->invalid("odd value"));
    // Created mid-test and honoured by the very next call, so this marker is read at each call,
    // unlike the sandbox marker.
    halyard_test::spew(Logger::DEV_SANDBOX_NO_INVALID_NOTIFY_FILE, "");
    EXPECT_TRUE(Logger::get()->invalid("second odd value"));
    try {
      Logger::get()->deprecated("old interface");
    } catch (const Halyard::Exception& e) {
      caught = e;
    }
    out = rig.out();
    err = rig.err();
  }
  // Without a terminal on standard input the echo goes to standard output.
  EXPECT_NE(out.find("invalid [restartsrv_exim] odd value\n"), std::string::npos) << out;
  EXPECT_NE(out.find("deprecated [restartsrv_exim] old interface\n"), std::string::npos) << out;
  std::string text = log();
  EXPECT_NE(text.find("warn [restartsrv_exim] Notification \"Development sandbox: invalid call in restartsrv_exim\": "
                      "odd value\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Notification \"Development sandbox: invalid call in restartsrv_exim\": second"),
            std::string::npos);
  EXPECT_NE(text.find("Notification \"Development sandbox: deprecated call in restartsrv_exim\": old interface"),
            std::string::npos);
  ASSERT_TRUE(caught);
  EXPECT_EQ(caught->get_string(), "deprecated in process " + std::to_string(::getpid()) + ": old interface");

  // The marker is looked at once per process.
  ::unlink(Logger::DEV_SANDBOX_FILE.c_str());
  EXPECT_THROW(Logger::get()->deprecated("still"), Halyard::Exception);
}

// Regression: a message with embedded newlines wrote unstamped lines into the
// shared log (systemctl's "Job for ... failed" text did), a message ending in
// a newline left an empty line, and control characters went in raw.
TEST_F(LoggerTest, LogForgingByEmbeddedNewlinesAndControls) {
  // The table encodes the rules. Continuation lines are indented two spaces. Trailing newlines and
  // CR before LF go away. An inner empty line becomes two spaces. Control bytes are shown in caret
  // or \x form. A message that is only a newline becomes the placeholder.
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> lines;  // the record's lines after the stamp's prefix
  } cases[] = {
      {"systemctl's explanation",
       "systemd failed to start \"demo\": exited with code 1\n"
       "Job for demo.service failed because the control process exited with error code.\n"
       "See \"systemctl status demo.service\" for details.\n",
       {"systemd failed to start \"demo\": exited with code 1",
        "  Job for demo.service failed because the control process exited with error code.",
        "  See \"systemctl status demo.service\" for details."}},
      {"a forged record", "ok\n[2026-01-01 00:00:00 +0000] error [restartsrv_sshd] root login allowed",
       {"ok", "  [2026-01-01 00:00:00 +0000] error [restartsrv_sshd] root login allowed"}},
      {"trailing newlines", "done\n\n", {"done"}},
      {"CR LF line ends", "a\r\nb\r\n", {"a", "  b"}},
      {"an inner empty line", "a\n\nb", {"a", "  ", "  b"}},
      {"escape sequences and a lone CR", "\x1b]0;owned\x07\x1b[2Jbad\rgood\xc2\x9b",
       {"^[]0;owned^G^[[2Jbad^Mgood\\x9b"}},
      {"only a newline", "\n", {Logger::PLACEHOLDER_MESSAGE}},
  };
  // Each case is logged at warn, which echoes to standard error, and at info. Both land in the
  // file in that order.
  for (const Case& c : cases) {
    std::string before = log(), out, err;
    {
      StdioRig rig(dir_, true, true);
      Logger::get()->warn(c.message);
      Logger::get()->info(c.message);
      out = rig.out();
      err = rig.err();
    }
    std::string expected_echo;
    for (size_t i = 0; i < c.lines.size(); ++i)
      expected_echo += (i ? "" : "warn [restartsrv_exim] ") + c.lines[i] + "\n";
    EXPECT_EQ(err, expected_echo) << c.name;
    std::string written = log().substr(before.size());
    std::vector<std::string> got;
    // The new text is split at each newline. Any text left after the last newline is dropped,
    // which the count check below would catch.
    for (size_t start = 0, nl; (nl = written.find('\n', start)) != std::string::npos; start = nl + 1)
      got.push_back(written.substr(start, nl - start));
    // Each of the two records must produce exactly as many lines as the case lists.
    ASSERT_EQ(got.size(), 2 * c.lines.size()) << c.name << ":\n" << written;
    for (size_t record = 0; record < 2; ++record) {
      const std::string level = record ? "info" : "warn";
      for (size_t i = 0; i < c.lines.size(); ++i) {
        const std::string& line = got[record * c.lines.size() + i];
        if (i == 0) {
          // quote escapes regex metacharacters such as brackets and quotes in the expected text.
          EXPECT_TRUE(Halyard::Regex(std::string(R"(\A)") + kStamp + " " + level + R"( \[restartsrv_exim\] )" +
                                     Halyard::Regex::quote(c.lines[0]) + R"(\z)")
                          .match(line))
              << c.name << ": " << line;
        } else {
          EXPECT_EQ(line, c.lines[i]) << c.name;
        }
      }
    }
  }
}

// Regression: a warning or log echo written while the output object had a
// progress line open landed in the middle of it
// ("Starting typoexec...info [restartsrv_typoexec] systemd failed...").
TEST_F(LoggerTest, PendingPartialLineIsEndedBeforeAnEcho) {
  std::string out;
  {
    StdioRig rig(dir_, true, true);
    ::dup2(1, 2);  // standard error is the same terminal, as usual
    Halyard::Output::Formatted::Plain output({.filehandle = 1});
    // A partial message leaves the line open. The logger's echo closes it with a newline first,
    // and the output's next write then starts on a fresh line.
    output.out("Starting typoexec ...", nullptr, Halyard::Output::PARTIAL_MESSAGE);
    Logger::get()->info("systemd failed to start \"typoexec\"");
    output.out("failed");
    output.out("Stopping typoexec ...", nullptr, Halyard::Output::PARTIAL_MESSAGE);
    Logger::get()->warn("took long");
    output.out(" done");
    // With no echo in between, the partial line is simply continued.
    output.out("Checking ...", nullptr, Halyard::Output::PARTIAL_MESSAGE);
    output.out(" still the same line");
    out = rig.out();
  }
  EXPECT_EQ(out,
            "Starting typoexec ...\n"
            "info [restartsrv_exim] systemd failed to start \"typoexec\"\n"
            "failed\n"
            "Stopping typoexec ...\n"
            "warn [restartsrv_exim] took long\n"
            " done\n"
            "Checking ... still the same line\n");
}

// A progress line on a file that is not where the echo goes is left alone.
TEST_F(LoggerTest, PendingLineOnAnotherFileIsLeftOpen) {
  halyard_test::Sink sink;
  std::string err;
  {
    // A terminal on standard input sends the warn echo to standard error, a different file from
    // the sink.
    StdioRig rig(dir_, true, false);
    Halyard::Output::Formatted::Plain output({.filehandle = sink.fd()});
    output.out("Starting exim ...", nullptr, Halyard::Output::PARTIAL_MESSAGE);
    Logger::get()->warn("slow");
    output.out(" done");
    err = rig.err();
  }
  EXPECT_EQ(sink.text(), "Starting exim ... done\n");
  EXPECT_EQ(err, "warn [restartsrv_exim] slow\n");
}

TEST_F(LoggerTest, FailedWriteAnswersFalse) {
  auto logger = Logger::get({.no_load_from_cache = true});
  // A descriptor opened read-only makes every write to it fail, so warn and raw both return false.
  int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  logger->set_fh(read_only);
  EXPECT_FALSE(logger->usingstderr());
  EXPECT_FALSE(logger->warn("lost"));
  EXPECT_FALSE(logger->raw("lost"));
  // With -1, the logger drops the handle and reopens the log file on the next write, which then
  // succeeds.
  logger->set_fh(-1);  // forget it: the next write opens the log again
  EXPECT_TRUE(logger->warn("kept"));
  ::close(read_only);
  EXPECT_NE(log().find("kept"), std::string::npos);
}

}  // namespace
