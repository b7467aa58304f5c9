/*
 * Tests the Extra runner, whose options add destinations for a child's output: separate or shared
 * string buffers, and a logger. They also add an envs option for the child's environment. Each
 * test builds ExtraOptions, constructs Extra, and then inspects the buffers, the log file or
 * stdout(). Once the constructor returns, the child has finished and its output is in place. The
 * env option is rejected with an exception that names envs. No child process is left behind
 * afterwards.
 */
#include "Halyard/SafeRun/Extra.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "Halyard/Logger.hpp"
#include "TestUtil.hpp"

using Halyard::Exception;
using Halyard::SafeRun::Extra;
using Halyard::SafeRun::ExtraOptions;

namespace {
// Runs the script as one argument to /bin/sh -c.
ExtraOptions sh(const std::string& script) {
  ExtraOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  return o;
}
}  // namespace

TEST(SafeRunExtra, BuffersCollectLinesPerStreamAndTogether) {
  // out starts non-empty to show that the runner appends to a buffer rather than replacing it.
  std::string out = "kept:", err, both;
  ExtraOptions o = sh("echo o1; echo e1 >&2; printf o2");
  o.stdout_buffer = &out;
  o.stderr_buffer = &err;
  Extra r(std::move(o));
  // printf leaves o2 without a newline, and it is still delivered once the child ends.
  EXPECT_EQ(out, "kept:o1\no2");  // the trailing partial line arrives at the end
  EXPECT_EQ(err, "e1\n");

  // The 0.1 s sleep makes the stdout line arrive before the stderr line, so the shared buffer's
  // order is fixed.
  ExtraOptions shared = sh("echo a; sleep 0.1; echo b >&2");
  shared.buffer = &both;
  Extra s(std::move(shared));
  EXPECT_EQ(both, "a\nb\n");
  // With the output going to a buffer, nothing is captured for stdout(), so asking for it throws.
  EXPECT_THROW((void)s.stdout(), Exception);
}

TEST(SafeRunExtra, LoggerGetsEveryLine) {
  halyard_test::TempDir tmp;
  Halyard::Logger logger(Halyard::LoggerOptions{.no_load_from_cache = true, .alternate_logfile = tmp / "runner_log"});
  ExtraOptions o = sh("echo from-stdout; echo from-stderr >&2");
  o.logger = &logger;
  Extra r(std::move(o));
  std::string seen = halyard_test::slurp(tmp / "runner_log");
  EXPECT_NE(seen.find("from-stdout"), std::string::npos) << seen;
  EXPECT_NE(seen.find("from-stderr"), std::string::npos) << seen;
}

TEST(SafeRunExtra, EnvsPassNamedVariablesAndEnvIsRefused) {
  ::setenv("HALYARD_PASSED", "yes", 1);
  ::unsetenv("HALYARD_UNSET");
  ExtraOptions names;
  names.program = "/usr/bin/env";
  // A name that is unset in this process still reaches the child, with an empty value, as
  // HALYARD_UNSET= shows.
  names.envs = std::vector<std::string>{"HALYARD_PASSED", "HALYARD_UNSET"};
  std::string env = Extra(std::move(names)).stdout();
  EXPECT_NE(env.find("HALYARD_PASSED=yes\n"), std::string::npos);
  EXPECT_NE(env.find("HALYARD_UNSET=\n"), std::string::npos);

  ExtraOptions map;
  map.program = "/usr/bin/env";
  map.envs = std::map<std::string, std::string>{{"HALYARD_GIVEN", "v"}};
  EXPECT_NE(Extra(std::move(map)).stdout().find("HALYARD_GIVEN=v\n"), std::string::npos);

  ExtraOptions refused;
  refused.program = "/bin/true";
  refused.env = std::map<std::string, std::string>{{"A", "b"}};
  try {
    Extra r(std::move(refused));
    FAIL() << "env accepted";
  } catch (const Exception& e) {
    EXPECT_NE(e.get_string().find("envs"), std::string::npos);
  }
  ::unsetenv("HALYARD_PASSED");
  // waitpid(-1, WNOHANG) returns -1 only when this process has no children at all, so every Extra
  // run was reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}
