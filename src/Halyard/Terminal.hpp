#pragma once
// Facts about the user's terminal that decide whether output is coloured:
// how many colours a terminal type offers, and whether this program may
// write escape sequences at all.
//
// Answers are kept for the life of the process; _clear_cache() forgets them.

#include <optional>
#include <string>
#include <string_view>

namespace Halyard::Terminal {

/// The terminal database comparison tool; run only for names that the seeded
/// table and the cache do not know.
extern std::string INFOCMP_PATH;
/// Seconds infocmp may take before it is killed.
inline double INFOCMP_TIMEOUT = 5;
/// Runtime path recorded when the program was built (not where the running
/// executable lies): colour is only trusted for the product's own runtime.
extern std::string RECORDED_RUNTIME_PATH;
/// Directory that RECORDED_RUNTIME_PATH must begin with.
extern std::string RUNTIME_DIR_PREFIX;

/// Colour count of terminal type `term`; nullopt when unknown (no colour).
/// Order: seeded table and cache, then infocmp's max_colors, then a number
/// in the name ("foo-88color" -> 88). Every answer, unknown included, is cached.
std::optional<int> get_max_colors_for_terminal(std::string_view term);

/// True when standard input is a terminal and RECORDED_RUNTIME_PATH begins
/// with RUNTIME_DIR_PREFIX. Both facts are computed once per process.
bool it_is_safe_to_colorize();

/// Standard output of `INFOCMP_PATH -L -1 -- term` when it exits 0; nullopt
/// when it cannot be run or fails. `term` is passed as one argument and never
/// interpreted. The single place where the tool is started.
std::optional<std::string> _run_infocmp(const std::string& term);

/// Forgets the cached colour counts (back to the seeded table) and both
/// safe-to-colour facts.
void _clear_cache();

}  // namespace Halyard::Terminal
