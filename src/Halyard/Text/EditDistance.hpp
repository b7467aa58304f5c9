#pragma once
// How far apart two words are, for suggesting the word the user meant: an
// option typed wrongly, a key misspelt in a definition.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Halyard::Text {

/// The optimal-string-alignment (restricted Damerau-Levenshtein) distance:
/// the fewest insertions, deletions, substitutions and swaps of two adjacent
/// characters that turn `a` into `b`, no substring edited twice. Bytes are
/// compared as they are (no case folding).
size_t edit_distance(std::string_view a, std::string_view b);

/// The candidate nearest to `word`, when it is at most `max_distance` away;
/// of candidates equally near, the first. A candidate equal to `word` is an
/// answer too (distance 0).
std::optional<std::string> closest(std::string_view word, std::span<const std::string_view> candidates,
                                   size_t max_distance);

}  // namespace Halyard::Text
