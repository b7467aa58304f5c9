#include "Halyard/Sched.hpp"

#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include "Halyard/Exception.hpp"

namespace Halyard::Sched {
namespace {

// Larger than any kernel's CPU count: the kernel ignores bits past its own
// and intersects the rest with the cpuset's CPUs.
constexpr int MASK_CPUS = 8192;

}  // namespace

std::string reset() {
  std::string failures;
  const sched_param normal{};
  if (::sched_setscheduler(0, SCHED_OTHER, &normal) != 0)
    failures += "The system failed to reset the scheduling policy to SCHED_OTHER: " + errno_text(errno) + "\n";
  cpu_set_t* every = CPU_ALLOC(MASK_CPUS);
  if (!every) {
    failures += "The system failed to allow every CPU: " + errno_text(errno) + "\n";
    return failures;
  }
  const size_t size = CPU_ALLOC_SIZE(MASK_CPUS);
  CPU_ZERO_S(size, every);
  for (int cpu = 0; cpu < MASK_CPUS; ++cpu) CPU_SET_S(cpu, size, every);
  if (::sched_setaffinity(0, size, every) != 0)
    failures += "The system failed to allow every CPU: " + errno_text(errno) + "\n";
  CPU_FREE(every);
  return failures;
}

}  // namespace Halyard::Sched
