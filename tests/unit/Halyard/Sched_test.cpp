/*
 * Checks that `Sched::reset()` undoes a batch or idle policy and a single-CPU affinity inherited
 * from the caller. For each policy, a forked child applies both settings, calls reset, and reports
 * what is still wrong as bits in its exit code. The parent only reads that code, so its own
 * scheduling is never touched.
 */
#include "Halyard/Sched.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {

// A caller's `chrt -b`/`chrt -i` and `taskset -c 0` reached every daemon the
// tool started: a batch or idle policy on one CPU for the daemon's life.
TEST(Sched, ResetUndoesTheCallersPolicyAndAffinity) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  // The first CPU in the test's own affinity mask, so pinning the child to it cannot fail for lack
  // of permission.
  const int first = [&] {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &before)) return cpu;
    return -1;
  }();
  ASSERT_GE(first, 0);
  for (int policy : {SCHED_BATCH, SCHED_IDLE}) {
    SCOPED_TRACE(policy == SCHED_BATCH ? "SCHED_BATCH" : "SCHED_IDLE");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child ends with `_exit`, which skips atexit handlers and stdio flushing inherited from
    // the test process.
    if (pid == 0) {
      // Batch and idle policies need a static priority of 0, hence a zeroed parameter.
      const sched_param zero{};
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(first, &one);
      if (::sched_setscheduler(0, policy, &zero) != 0 || ::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(10);
      const std::string failures = Halyard::Sched::reset();
      int code = failures.empty() ? 0 : 4;
      // Bits combine: a kept policy together with a barred CPU gives exit code 3.
      if (::sched_getscheduler(0) != SCHED_OTHER) code |= 1;
      cpu_set_t after;
      if (::sched_getaffinity(0, sizeof after, &after) != 0) code |= 2;
      // Only CPUs allowed before must be allowed again; extra CPUs in `after` are not checked.
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &before) && !CPU_ISSET(cpu, &after)) code |= 2;
      if (code) std::fprintf(stderr, "%s", failures.c_str());
      ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: policy kept, 2: a CPU still barred, 4: a failure; 10: not set up";
  }
}

}  // namespace
