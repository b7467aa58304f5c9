#pragma once
// The default memory limit of daemons: it grows with the number of domains
// the server hosts.

#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Halyard::Maxmem {

/// MiB per started block of 10000 user domains.
inline constexpr uint64_t INITIAL_DEFAULT = 4096;

/// The domain map: one "domain: user" line per user domain; blank lines,
/// comments and the "*" catch-all line are not domains.
inline std::string USER_DOMAINS_FILE = "/etc/halyard/userdomains";

/// Number of user domains read from USER_DOMAINS_FILE; nothing when the file
/// is missing, not a regular file or unreadable.
std::optional<uint64_t> count_user_domains_from_file();

/// Where the domain count comes from (tests replace it).
inline std::function<std::optional<uint64_t>()> count_user_domains = count_user_domains_from_file;

/// The largest `maxmem` setting: its bytes still fit in a resource limit.
inline constexpr uint64_t MAX_SETTING = RLIM_INFINITY / 1048576;

/// The `maxmem` setting of the main configuration in MiB, by the one rule
/// that both the limits and the file's validation follow, so that a value
/// the limits use is never rewritten by the validation: blanks around the
/// value do not count; empty (false) is 0, which means unlimited; otherwise
/// plain decimal digits up to MAX_SETTING. Nothing for any other text
/// (signs, fractions, "8192.0", numbers too large), which means the default.
std::optional<uint64_t> parse_setting(std::string_view text);

/// INITIAL_DEFAULT times (1 + domains / 10000), in MiB; a count that cannot
/// be obtained counts as 1 domain.
uint64_t default_value();
/// The smallest memory limit the tool applies, in MiB (the default).
inline uint64_t minimum() { return default_value(); }

}  // namespace Halyard::Maxmem
