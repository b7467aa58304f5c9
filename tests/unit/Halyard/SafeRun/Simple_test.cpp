/*
 * Checks the saferun family of calls: which of the child's streams each mode captures, how exactly
 * the captured text comes back, and what each call leaves in `last_child_status()` (the raw wait
 * status, or -1 when nothing started). It also covers when a run is refused before any child
 * starts: a whole command line in one word, or reduced privileges. It checks that IFS and BASH_ENV
 * are stripped from the child's environment, and that a failed fork raises an exception carrying
 * its error number. Each test calls saferun and then reads its result together with the shared
 * global status.
 */
#include "Halyard/SafeRun/Simple.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "Halyard/AccessIds/ReducedPrivs.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/Global.hpp"
#include "Halyard/SafeRun/Errors.hpp"
#include "TestUtil.hpp"

namespace Simple = Halyard::SafeRun::Simple;
namespace Errors = Halyard::SafeRun::Errors;
using Halyard::Global::last_child_status;

namespace {
// One line goes to each stream, so each mode's result shows which streams it captured; exit 4
// makes the status check meaningful.
const std::vector<std::string> kBoth = {"/bin/sh", "-c", "echo out; echo err >&2; exit 4"};
}

TEST(SafeRunSimple, ModesChooseTheCapturedStreams) {
  halyard_test::CaptureFd err(2);
  EXPECT_EQ(Simple::saferun(kBoth), "out\n");
  // The status is stored in raw wait form, with the exit code in the second byte: exit 4 becomes 4
  // << 8 = 1024.
  EXPECT_EQ(last_child_status(), 4 << 8);
  EXPECT_EQ(err.finish(), "err\n");  // KEEP_STDERR: the caller's own stderr

  EXPECT_EQ(Simple::saferunallerrors(kBoth), "out\nerr\n");
  EXPECT_EQ(Simple::saferunnoerror(kBoth), "out\n");
  EXPECT_EQ(Simple::saferunonlyerrors(kBoth), "err\n");
  EXPECT_EQ(*Simple::saferun_r({"/bin/echo", "x"}), "x\n");
  EXPECT_EQ(last_child_status(), 0);
  // After five runs, no child may be left unreaped; waitpid returns -1 when there is none to wait
  // for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// The text is read into the string handed back, which keeps room beyond
// what was read (zeroed) and grows in steps: nothing of that room, and no byte
// lost at a step, may show. Lengths around the first steps (256 KiB, 1 MiB,
// 4 MiB) of `seq` output, which differs at every position.
TEST(SafeRunSimple, CapturedTextIsExactAcrossBufferGrowth) {
  // `seq 1 N` output sizes: 40000 gives 228894 bytes, just under 256 KiB (262144), while 50000
  // gives 288894, just over. 200000 gives 1288895 bytes (over 1 MiB) and 700000 gives 4788895
  // (over 4 MiB). 0 gives nothing and 1 gives "1\n".
  for (int last : {0, 1, 40000, 50000, 200000, 700000}) {
    std::string want;
    for (int i = 1; i <= last; ++i) want += std::to_string(i) + "\n";
    auto got = Simple::saferun({"/usr/bin/seq", "1", std::to_string(last)});
    // An empty output (N = 0) must still be a present result, not the "nothing ran" answer.
    ASSERT_TRUE(got) << last;
    EXPECT_EQ(got->size(), want.size()) << last;
    EXPECT_TRUE(*got == want) << "seq 1 " << last;  // not printed: megabytes
  }
}

TEST(SafeRunSimple, ErrorsLineAndTextForms) {
  std::vector<std::string> ab = {"/bin/sh", "-c", "printf 'a\\nb\\n\\n'; echo e >&2"};
  // Trace: "a\nb\n\n" gives {"a", "b"}, because the line form drops the final empty line while the
  // text form on the next line keeps all of it.
  EXPECT_EQ(Errors::saferunnoerror_lines(ab), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Errors::saferunnoerror(ab), "a\nb\n\n");
  EXPECT_EQ(Errors::saferunonlyerrors_lines(ab), (std::vector<std::string>{"e"}));
  // Combined, the text is "a\nb\n\ne\n", giving a, b, "", e: the empty line stays because a line
  // follows it.
  EXPECT_EQ(Errors::saferunallerrors_lines(ab).size(), 4u);
}

// The four cases are a file without execute bits, a missing path, a directory, and a bare name
// that is not found. None of them starts a child.
TEST(SafeRunSimple, UnexecutableAbsolutePathStartsNothing) {
  halyard_test::TempDir tmp;
  std::string plain = tmp / "plain";
  halyard_test::spew(plain, "#!/bin/sh\n");
  ::chmod(plain.c_str(), 0644);
  struct Case {
    std::vector<std::string> command;
  } cases[] = {{{plain}}, {{tmp / "missing"}}, {{tmp.path()}}, {{"no-such-program-halyard"}}};
  for (const auto& c : cases) {
    // The status is reset first, so the -1 checked below must come from this call.
    last_child_status() = 0;
    EXPECT_FALSE(Simple::saferun(c.command)) << c.command[0];
    EXPECT_EQ(last_child_status(), -1) << c.command[0];
  }
}

TEST(SafeRunSimple, RefusesWhatNeedsAShell) {
  // Each entry is a whole command line in one word, holding a space or a shell operator. The
  // refusal's message tells the caller to separate the words, and the split form on the last line
  // runs.
  for (const char* line : {"/bin/echo hello", "ls|wc", "a;b", "x>y", "true&"}) {
    try {
      (void)Simple::saferun({line});
      ADD_FAILURE() << line;
    } catch (const Halyard::Exception& e) {
      EXPECT_TRUE(e.isa("RunRefused")) << line;
      EXPECT_NE(e.get_string().find("separate"), std::string::npos);
    }
  }
  EXPECT_EQ(Simple::saferun({"/bin/echo", "hello"}), "hello\n");
}

TEST(SafeRunSimple, ShellVariablesAreRemoved) {
  ::setenv("IFS", ":", 1);
  ::setenv("BASH_ENV", "/nonexistent", 1);
  ::setenv("HALYARD_KEPT", "1", 1);
  // IFS and BASH_ENV are set in the parent, so their absence from the child's `env` listing shows
  // they were removed; HALYARD_KEPT shows other variables pass through.
  auto env = Simple::saferun({"/usr/bin/env"});
  ::unsetenv("IFS");
  ::unsetenv("BASH_ENV");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->find("\nIFS="), std::string::npos);
  EXPECT_EQ(env->find("BASH_ENV="), std::string::npos);
  EXPECT_NE(env->find("HALYARD_KEPT=1"), std::string::npos);
}

TEST(SafeRunSimple, RefusedWhilePrivilegesAreReduced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to reduce privileges";
  // While `reduced` is in scope, saferun must throw RunRefused instead of starting `/bin/true`.
  Halyard::AccessIds::ReducedPrivs reduced(65534, 65534);
  try {
    (void)Simple::saferun({"/bin/true"});
    FAIL() << "ran";
  } catch (const Halyard::Exception& e) {
    EXPECT_TRUE(e.isa("RunRefused"));
  }
}

// A failed fork used to answer "nothing ran" (status -1) without a reason.
TEST(SafeRunSimple, ForkFailureRaisesWithItsErrorNumber) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child that may not make processes";
  // The lambda runs in a child that may not make processes, and its return value becomes `code`.
  // EAGAIN is the error fork gives when the process limit is reached.
  const int code = halyard_test::exit_code_without_processes([] {
    try {
      Simple::saferun({"/bin/true"});
    } catch (const Halyard::Exception& e) {
      const auto err = e.get("errno");
      return e.isa("IO::ForkError") && err && *err == EAGAIN ? 0 : 2;
    }
    return 1;
  });
  EXPECT_EQ(code, 0) << "1: no exception; 2: another exception or error number";
}
