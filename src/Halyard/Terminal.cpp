/*
 * Works out a terminal type's colour count and whether colouring is allowed, caching both answers
 * for the process. get_max_colors_for_terminal consults the seeded table and the cache, then runs
 * infocmp through _run_infocmp and reads max_colors, then falls back to a number before "color" in
 * the name. it_is_safe_to_colorize combines an isatty test on descriptor 0 with a prefix test on
 * the recorded runtime path. _clear_cache restores the seeded table and forgets both facts.
 */
#include "Halyard/Terminal.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <vector>

#include "Halyard/Regex.hpp"
#include "Halyard/SafeRun/Object.hpp"

#ifndef HALYARD_RUNTIME_PATH
#define HALYARD_RUNTIME_PATH ""
#endif

namespace Halyard::Terminal {

std::string INFOCMP_PATH = "/usr/bin/infocmp";
std::string RECORDED_RUNTIME_PATH = HALYARD_RUNTIME_PATH;
std::string RUNTIME_DIR_PREFIX = "/usr/local/halyard/3rdparty/";

namespace {

using ColourMap = std::map<std::string, std::optional<int>, std::less<>>;

// Seeded names are answered without running infocmp; _clear_cache puts them back.
ColourMap seeded() {
  return {
      {"xterm", 8},           {"xterm-color", 8},     {"putty", 8},
      {"xterm-16color", 16},  {"xterm-256color", 256}, {"xterm-24", 256},
  };
}

ColourMap& colour_cache() {
  static ColourMap cache = seeded();
  return cache;
}

std::optional<bool>& stdin_is_tty() {
  static std::optional<bool> v;
  return v;
}
std::optional<bool>& in_product_runtime() {
  static std::optional<bool> v;
  return v;
}

// A decimal number, or the hexadecimal form ("0x100") that current ncurses
// prints for large counts; capped at INT_MAX.
std::optional<int> parse_count(const std::string& digits) {
  // "0x" alone is too short to count as hex. Read as decimal, it stops at 'x' and is rejected.
  bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(digits.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
  // Empty input and trailing characters fail; "12a" gives nullopt.
  if (end == digits.c_str() || *end != '\0') return std::nullopt;
  // "0x100000000" gives INT_MAX instead of wrapping.
  if (errno == ERANGE || v > INT_MAX) return INT_MAX;
  return static_cast<int>(v);
}

std::optional<int> from_infocmp(const std::string& term) {
  // A terminal name never holds a slash; refuse to let one steer the
  // database lookup to another file.
  if (term.find('/') != std::string::npos || term.find('\0') != std::string::npos) return std::nullopt;
  std::optional<std::string> text = _run_infocmp(term);
  if (!text) return std::nullopt;
  // Matches "max_colors#256" or "max_colors#0x100" in the one-entry-per-line output. CASELESS also
  // admits upper-case hex digits.
  static const Regex max_colors(R"(max_colors\#(0x[0-9a-f]+|\d+))", Regex::CASELESS);
  auto m = max_colors.search(*text);
  if (!m) return std::nullopt;
  return parse_count(m->group(1));
}

std::optional<int> from_name(std::string_view term) {
  // The first match is taken: "foo-88color" gives 88.
  static const Regex number_color("([0-9]+)color");
  auto m = number_color.search(term);
  if (!m) return std::nullopt;
  return parse_count(m->group(1));
}

}  // namespace

std::optional<std::string> _run_infocmp(const std::string& term) {
  // The command runner gives the lookup a time limit, /dev/null on stdin and
  // no descriptors but 0-2; a terminal database that hangs must not hang us.
  if (::access(INFOCMP_PATH.c_str(), X_OK) != 0) return std::nullopt;
  try {
    SafeRun::Options o;
    o.program = INFOCMP_PATH;
    o.args = {"-L", "-1", "--", term};
    o.timeout = INFOCMP_TIMEOUT;
    SafeRun::Object run(std::move(o));
    // A nonzero exit status, like an exception below, gives nullopt, so the lookup falls back to
    // the name.
    if (run.CHILD_ERROR() != 0) return std::nullopt;
    return run.stdout();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<int> get_max_colors_for_terminal(std::string_view term) {
  // An empty name is answered nullopt and is not cached.
  if (term.empty()) return std::nullopt;
  ColourMap& cache = colour_cache();
  if (auto it = cache.find(term); it != cache.end()) return it->second;

  std::string name(term);
  std::optional<int> count = from_infocmp(name);
  if (!count) count = from_name(name);
  // Unknown answers are stored too, so a name runs infocmp at most once until _clear_cache.
  cache.emplace(std::move(name), count);
  return count;
}

bool it_is_safe_to_colorize() {
  // isatty answers 1 only for a terminal, so an error counts as not a terminal.
  if (!stdin_is_tty()) stdin_is_tty() = ::isatty(0) == 1;
  if (!in_product_runtime())
    in_product_runtime() = !RUNTIME_DIR_PREFIX.empty() && RECORDED_RUNTIME_PATH.starts_with(RUNTIME_DIR_PREFIX);
  return *stdin_is_tty() && *in_product_runtime();
}

void _clear_cache() {
  colour_cache() = seeded();
  stdin_is_tty().reset();
  in_product_runtime().reset();
}

}  // namespace Halyard::Terminal
