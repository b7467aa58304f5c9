#pragma once
// Colouring with the Solarized palette, degraded to what the terminal offers.
//
// Colours name Solarized tones ("base01", "orange",
// "on_base03") beside plain attributes ("bold", "red"). On first use the
// terminal's colour count (TERM) picks one of three palettes that map the
// tones onto attribute names the terminal has; names a palette does not map
// pass through unchanged. When the count is unknown or colouring is not safe
// (Halyard::Terminal::it_is_safe_to_colorize), text is returned without any
// escape sequence.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Halyard::Term::ANSIColor::Solarize {

using Palette = std::map<std::string, std::string, std::less<>>;

/// 32 entries: the 16 tones and their on_ forms as ansiN / on_ansiN.
const Palette& palette_256();
/// 18 entries: the 8 base tones, orange, violet and the 8 on_base backgrounds
/// as the terminal's 16 named colours (bright_ forms included).
const Palette& palette_16();
/// Same 18 names for terminals without bright colours: bright tones become
/// bold plus the base colour.
const Palette& palette_8();

/// Colour count from TERM, decided on first use (0 when unknown).
int color_count();
/// Palette for that count; nullptr when the count is 0.
const Palette* palette();

/// List form: `colour` holds one colour, attribute names separated by white
/// space (several elements are joined with spaces); the texts are
/// concatenated and wrapped in the colour's escape and ANSI_RESET. The escape
/// is cached per colour. An unknown attribute name throws ProgrammingError.
std::string colored_list(const std::vector<std::string>& colour, std::string_view text);

template <typename... More>
std::string colored(const std::vector<std::string>& colour, std::string_view text, const More&... more) {
  if constexpr (sizeof...(More) == 0) {
    return colored_list(colour, text);
  } else {
    std::string all(text);
    (all.append(std::string_view(more)), ...);
    return colored_list(colour, all);
  }
}

/// Plain form: `text` wrapped in the escape for `attributes` (each mapped
/// through the palette) and ANSI_RESET.
std::string colored(std::string_view text, const std::vector<std::string>& attributes);

/// Forgets the colour count, the palette choice, the escape cache, and the
/// terminal facts behind them (Halyard::Terminal::_clear_cache).
void _clear_cache();

}  // namespace Halyard::Term::ANSIColor::Solarize
