/*
 * Resolves a resource limit given by name or number to its index in RLIMITS, then reads or sets it
 * with getrlimit or setrlimit. Failures become exceptions carrying the resource's name and the OS
 * error text; an unknown resource throws before any system call.
 */
#include "Halyard/Sys/Rlimit.hpp"

#include <cerrno>

#include "Halyard/Exception.hpp"

namespace Halyard::Sys::Rlimit {

int resource_number(std::string_view resource) {
  // Digits count as a number only for one or two characters, so n stays at most 99. "007" is tried
  // as a name instead and throws; an empty text fails both lookups and throws.
  bool digits = !resource.empty() && resource.size() <= 2;
  for (char c : resource) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    int n = 0;
    for (char c : resource) n = n * 10 + (c - '0');
    // "7" gives 7 (NOFILE); "16" is not below 16 and falls through to the throw.
    if (n < static_cast<int>(RLIMITS.size())) return n;
  } else {
    // The name match is exact and case-sensitive: "nofile" is not found.
    for (size_t i = 0; i < RLIMITS.size(); ++i)
      if (RLIMITS[i] == resource) return static_cast<int>(i);
  }
  throw Exception::create("InvalidArgument",
                          {{"message", "unknown resource limit \"" + std::string(resource) + "\""}});
}

std::pair<rlim_t, rlim_t> getrlimit(std::string_view resource) {
  int number = resource_number(resource);
  struct rlimit lim {};
  if (::getrlimit(static_cast<__rlimit_resource_t>(number), &lim) != 0) {
    // errno is saved before the message is built, so later calls cannot change the reported error.
    int err = errno;
    throw Exception::create_raw("Generic", "getrlimit(" + std::string(RLIMITS[static_cast<size_t>(number)]) +
                                               ") failed: " + errno_text(err));
  }
  return {lim.rlim_cur, lim.rlim_max};
}

bool setrlimit(std::string_view resource, rlim_t soft, rlim_t hard) {
  int number = resource_number(resource);
  struct rlimit lim {soft, hard};
  if (::setrlimit(static_cast<__rlimit_resource_t>(number), &lim) != 0) {
    int err = errno;
    throw Exception::create_raw("Generic", "setrlimit(" + std::string(RLIMITS[static_cast<size_t>(number)]) + ", " +
                                               std::to_string(soft) + ", " + std::to_string(hard) +
                                               ") failed: " + errno_text(err));
  }
  // Never false: every failure throws instead.
  return true;
}

}  // namespace Halyard::Sys::Rlimit
