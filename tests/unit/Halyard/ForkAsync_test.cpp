/*
 * Tests ForkAsync's child runners. A callback runs in a forked child, which exits 0 on success. On
 * failure it exits with the errno carried by a Halyard::Exception or left behind by the failing
 * code, or 127 when there is none. do_in_child_quiet prints nothing, while do_in_child writes the
 * failure text to standard error. Both tests point the logger at a temporary file and capture fd
 * 2.
 */
#include "Halyard/ForkAsync.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "Halyard/Exception.hpp"
#include "Halyard/Global.hpp"
#include "Halyard/Logger.hpp"
#include "Halyard/Sys/Fd.hpp"
#include "TestUtil.hpp"

namespace ForkAsync = Halyard::ForkAsync;

TEST(ForkAsync, ExitCodeIsTheOsErrorOr127) {
  halyard_test::TempDir tmp;
  Halyard::Logger::STD_LOG_FILE = tmp / "error_log";
  halyard_test::CaptureFd err(2);  // the children report on the shared stderr
  struct Case {
    const char* name;
    std::function<void()> callback;
    int exit_code;
  } cases[] = {
      {"success", [] {}, 0},
      {"failed open, then a plain failure",
       [] {
         (void)::open("/nonexistent/halyard", O_RDONLY);
         // The failed open leaves ENOENT in errno. That becomes the exit code, although the thrown
         // error carries no number.
         throw std::runtime_error("open failed");
       },
       ENOENT},
      {"failure without an OS error", [] { throw std::runtime_error("no errno"); }, 127},
      {"exception carrying errno",
       [] { throw Halyard::Exception::create("Generic", {{"message", "m"}, {"errno", EACCES}}); }, EACCES},
  };
  for (const auto& c : cases) {
    // errno is cleared so that a value left by an earlier case cannot reach the child's exit code.
    // last_child_status is seeded with 77 to show that forking leaves it untouched.
    errno = 0;
    Halyard::Global::last_child_status() = 77;
    pid_t pid = ForkAsync::do_in_child_quiet(c.callback);
    EXPECT_EQ(Halyard::Global::last_child_status(), 77) << c.name;
    int status = Halyard::Sys::wait_for(pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.name;
  }
  EXPECT_EQ(err.finish(), "");  // quiet
}

TEST(ForkAsync, FailureIsReportedOnStandardError) {
  halyard_test::TempDir tmp;
  Halyard::Logger::STD_LOG_FILE = tmp / "error_log";
  // no_warn is turned on around the fork and off again afterwards, so the setting does not carry
  // into other tests. Even with it on, the child's message reaches stderr once, followed by a
  // newline.
  ForkAsync::no_warn = true;
  halyard_test::CaptureFd err(2);
  pid_t pid = ForkAsync::do_in_child([] { throw std::runtime_error("visible failure"); });
  Halyard::Sys::wait_for(pid);
  ForkAsync::no_warn = false;
  EXPECT_EQ(err.finish(), "visible failure\n");
}
