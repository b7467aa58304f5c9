#pragma once
// The time-zone name that daemons are given in TZ.

#include <string>

namespace Halyard::Timezones {

inline std::string LOCALTIME_FILE = "/etc/localtime";
inline std::string DEFAULT_ZONE = "UTC";

/// The current zone name without a leading "posix/": taken from the
/// local-time link's target; the default zone when it is not a link.
std::string calculate_TZ_env();

}  // namespace Halyard::Timezones
