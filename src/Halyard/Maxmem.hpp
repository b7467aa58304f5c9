#pragma once
// The default memory limit of daemons: it grows with the number of domains
// the server hosts.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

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

/// INITIAL_DEFAULT times (1 + domains / 10000), in MiB; a count that cannot
/// be obtained counts as 1 domain.
uint64_t default_value();
/// The smallest memory limit the tool applies, in MiB (the default).
inline uint64_t minimum() { return default_value(); }

}  // namespace Halyard::Maxmem
