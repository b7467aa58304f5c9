#pragma once
// Account lookups through the password database (getpwnam_r / getpwuid_r),
// with a per-process cache: the process scans ask about the same few owners
// thousands of times.

#include <sys/types.h>

#include <optional>
#include <string>

namespace Halyard::PwUtils {

/// uid of a user given by name or as decimal digits. A text of digits is a uid
/// as it stands (it need not exist in the database); nothing for an unknown
/// name, an empty text or a number out of range.
std::optional<uid_t> normalize_to_uid(const std::string& user_or_uid);

/// Account name of `uid`, or nothing when the database has none.
std::optional<std::string> name_of_uid(uid_t uid);

/// True when `text` is non-empty and made of ASCII digits only.
bool is_all_digits(const std::string& text);

/// Forgets every cached answer (tests; a run never needs it).
void clear_cache();

}  // namespace Halyard::PwUtils
