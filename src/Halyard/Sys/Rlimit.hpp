#pragma once
// The raw get and set of one resource limit of this process.

#include <sys/resource.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace Halyard::Sys::Rlimit {

/// Resource names in the kernel's numbering (the index is the number).
inline constexpr std::array<std::string_view, 16> RLIMITS = {
    "CPU",     "FSIZE", "DATA",  "STACK",      "CORE",     "RSS",  "NPROC",  "NOFILE",
    "MEMLOCK", "AS",    "LOCKS", "SIGPENDING", "MSGQUEUE", "NICE", "RTPRIO", "RTTIME"};

/// The resource number of a name from RLIMITS, or of a string of decimal
/// digits naming a number below RLIMITS.size(). Throws InvalidArgument for
/// anything else (an empty text included).
int resource_number(std::string_view resource);

/// (soft, hard) of the resource. Throws when the resource is unknown or the
/// system call fails.
std::pair<rlim_t, rlim_t> getrlimit(std::string_view resource);

/// Sets soft and hard; true. Throws when the resource is unknown or the
/// system call fails; the message names the call, the arguments and the OS
/// error.
bool setrlimit(std::string_view resource, rlim_t soft, rlim_t hard);

}  // namespace Halyard::Sys::Rlimit
