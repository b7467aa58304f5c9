#pragma once
// Conversion of colour attribute names ("bold red on_blue", "ansi208",
// "rgb530", "grey12") into one ECMA-48 SGR escape sequence.
//
// This layer knows nothing about terminals: whether escapes may be written at
// all is decided by Halyard::Term::ANSIColor::Solarize.

#include <string>
#include <string_view>
#include <vector>

namespace Halyard::Term::ANSIColor {

/// The SGR reset: ESC [ 0 m.
inline constexpr std::string_view ANSI_RESET = "\x1b[0m";

/// SGR parameter text for one attribute name ("on_ansi17" -> "48;5;17").
/// A name outside the vocabulary throws a ProgrammingError exception: the
/// colours are fixed in the code, so a bad one is the caller's fault.
std::string sgr_parameters(std::string_view name);

/// One escape sequence for every attribute name in `colour` (names separated by
/// white space), parameters joined with ';'. An empty colour gives "".
/// Throws like sgr_parameters.
std::string color(std::string_view colour);

/// The attribute names of a colour (split on runs of white space).
std::vector<std::string> split_attributes(std::string_view colour);

}  // namespace Halyard::Term::ANSIColor
