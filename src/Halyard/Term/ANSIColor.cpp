/*
 * Turns a whitespace-separated list of attribute names into one ANSI SGR escape. color splits the
 * text with split_attributes and maps each name through sgr_parameters. That tries the fixed
 * attributes first, then colour_parameters for a foreground colour or an on_ background one. The
 * codes are joined with semicolons inside ESC[ and m. An unknown name throws ProgrammingError, so
 * one bad word rejects the whole string.
 */
#include "Halyard/Term/ANSIColor.hpp"

#include <array>
#include <charconv>
#include <optional>

#include "Halyard/Exception.hpp"

namespace Halyard::Term::ANSIColor {
namespace {

// The index is the offset from the base code: red is 1, so foreground 31, background 41, bright
// foreground 91.
constexpr std::array<std::string_view, 8> kColours = {"black", "red",     "green", "yellow",
                                                      "blue",  "magenta", "cyan",  "white"};

struct Attribute {
  std::string_view name;
  int code;
};
// Aliases share codes: clear and reset are 0, dark and faint 2, underline and underscore 4.
constexpr std::array<Attribute, 11> kAttributes = {{
    {"clear", 0},
    {"reset", 0},
    {"bold", 1},
    {"dark", 2},
    {"faint", 2},
    {"italic", 3},
    {"underline", 4},
    {"underscore", 4},
    {"blink", 5},
    {"reverse", 7},
    {"concealed", 8},
}};

// Decimal number of 1 to 3 digits, no sign, within [0, max].
std::optional<int> small_number(std::string_view digits, int max) {
  // The length cap keeps from_chars clear of overflow and rejects longer zero-padded forms such as
  // "0042".
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars accepts a leading minus, so value < 0 rejects "-1"; the end check rejects trailing
  // text such as "12x".
  if (ec != std::errc() || end != digits.data() + digits.size() || value < 0 || value > max) return std::nullopt;
  return value;
}

// SGR parameters of a colour name (the part after any on_ prefix): basic and
// bright colours use their own codes, ansiN/rgbRGB/greyN the 256-colour form.
std::optional<std::string> colour_parameters(std::string_view name, bool background) {
  const int base = background ? 40 : 30;
  const int bright_base = background ? 100 : 90;
  const char* extended = background ? "48;5;" : "38;5;";

  bool bright = false;
  std::string_view plain = name;
  // bright_ applies only to the eight basic names: bright_red gives 91, while bright_ansi5 fails
  // at the return below.
  if (plain.starts_with("bright_")) {
    bright = true;
    plain.remove_prefix(7);
  }
  for (size_t i = 0; i < kColours.size(); ++i)
    if (kColours[i] == plain) return std::to_string((bright ? bright_base : base) + static_cast<int>(i));
  if (bright) return std::nullopt;

  if (name.starts_with("ansi")) {
    // ansi0 to ansi255 pass through unchanged: ansi208 gives 38;5;208.
    if (auto n = small_number(name.substr(4), 255)) return extended + std::to_string(*n);
  } else if (name.starts_with("grey")) {
    // grey0 to grey23 map onto codes 232 to 255: on_grey5 gives 48;5;237.
    if (auto n = small_number(name.substr(4), 23)) return extended + std::to_string(232 + *n);
  } else if (name.starts_with("rgb") && name.size() == 6) {
    int rgb[3];
    for (int i = 0; i < 3; ++i) {
      char c = name[3 + i];
      if (c < '0' || c > '5') return std::nullopt;
      rgb[i] = c - '0';
    }
    // Each digit from 0 to 5 is one axis of a 6x6x6 cube starting at 16: rgb521 gives 16 + 180 +
    // 12 + 1 = 209.
    return extended + std::to_string(16 + 36 * rgb[0] + 6 * rgb[1] + rgb[2]);
  }
  return std::nullopt;
}

[[noreturn]] void unknown(std::string_view name) {
  throw Exception::create("ProgrammingError",
                          {{"message", "\"" + std::string(name) + "\" is not a known colour attribute."}});
}

}  // namespace

std::string sgr_parameters(std::string_view name) {
  // Attributes are matched before the on_ test, so they never take a background form: "on_bold"
  // throws.
  for (const Attribute& a : kAttributes)
    if (a.name == name) return std::to_string(a.code);
  std::optional<std::string> params;
  if (name.starts_with("on_"))
    params = colour_parameters(name.substr(3), true);
  else
    params = colour_parameters(name, false);
  if (!params) unknown(name);
  return *params;
}

std::vector<std::string> split_attributes(std::string_view colour) {
  std::vector<std::string> names;
  size_t i = 0;
  // The same six whitespace characters that isspace accepts in the C locale.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < colour.size()) {
    while (i < colour.size() && space(colour[i])) ++i;
    size_t start = i;
    while (i < colour.size() && !space(colour[i])) ++i;
    // Runs of whitespace yield no empty names.
    if (i > start) names.emplace_back(colour.substr(start, i - start));
  }
  return names;
}

std::string color(std::string_view colour) {
  std::string params;
  for (const std::string& name : split_attributes(colour)) {
    if (!params.empty()) params += ';';
    params += sgr_parameters(name);
  }
  // An empty or all-whitespace list gives an empty string rather than ESC[m, which terminals treat
  // as a reset.
  if (params.empty()) return "";
  return "\x1b[" + params + "m";
}

}  // namespace Halyard::Term::ANSIColor
