/*
 * Wraps text in an SGR escape for colours that mix Solarized tone names with plain attribute
 * names, degrading the tones to what the caller's terminal can show. The first call to any public
 * function fills the process-wide State: the colour count for the caller's TERM picks one of three
 * palettes, built lazily, and it_is_safe_to_colorize decides whether escapes are written at all.
 * colored_list and colored split colours into names, pass each through mapped_colour and hand the
 * result to ANSIColor::color; when colouring is off they return the text unchanged. _clear_cache
 * resets State so that the next call decides again.
 */
#include "Halyard/Term/ANSIColor/Solarize.hpp"

#include <cstdlib>
#include <optional>

#include "Halyard/Term/ANSIColor.hpp"
#include "Halyard/Services/Env.hpp"
#include "Halyard/Terminal.hpp"

namespace Halyard::Term::ANSIColor::Solarize {
namespace {

// The published Solarized terminal values: xterm-256 indices, and the
// 16-colour slots (base03 = bright black, base02 = black, ...).
Palette make_256() {
  const std::pair<const char*, int> tones[] = {
      {"base03", 234}, {"base02", 235}, {"base01", 240}, {"base00", 241}, {"base0", 244},  {"base1", 245},
      {"base2", 254},  {"base3", 230},  {"yellow", 136}, {"orange", 166}, {"red", 160},    {"magenta", 125},
      {"violet", 61},  {"blue", 33},    {"cyan", 37},    {"green", 64},
  };
  Palette p;
  for (const auto& [name, index] : tones) {
    // Each tone gives a foreground and an on_ background entry, so the 16 tones make 32 entries;
    // for example base03 maps to ansi234 and on_base03 to on_ansi234.
    p.emplace(name, "ansi" + std::to_string(index));
    p.emplace(std::string("on_") + name, "on_ansi" + std::to_string(index));
  }
  return p;
}

// Yellow, red, magenta, blue, cyan and green have no row, so the 16- and 8-colour palettes lack
// them and mapped_colour passes those names on unchanged.
struct Tone {
  const char* name;
  const char* colour16;  // foreground on a 16-colour terminal
  const char* colour8;   // foreground on an 8-colour terminal
  const char* background;  // background on both (nullptr: no on_ entry)
};
// Ten rows make ten foreground entries, plus eight on_ entries from the rows whose background is
// not null, giving 18.
constexpr Tone kTones[] = {
    {"base03", "bright_black", "bold black", "black"},
    {"base02", "black", "black", "black"},
    {"base01", "bright_green", "bold green", "green"},
    {"base00", "bright_yellow", "bold yellow", "yellow"},
    {"base0", "bright_blue", "bold blue", "blue"},
    {"base1", "bright_cyan", "bold cyan", "cyan"},
    {"base2", "white", "white", "white"},
    {"base3", "bright_white", "bold white", "white"},
    {"orange", "bright_red", "bold red", nullptr},
    {"violet", "bright_magenta", "bold magenta", nullptr},
};

Palette make_16() {
  Palette p;
  for (const Tone& t : kTones) {
    p.emplace(t.name, t.colour16);
    // Backgrounds keep the 16-colour slot of the tone.
    if (t.background) p.emplace(std::string("on_") + t.name, std::string("on_") + t.colour16);
  }
  return p;
}

Palette make_8() {
  Palette p;
  for (const Tone& t : kTones) {
    // colour8 may hold two names, such as "bold green". It goes in as one string, and color later
    // splits it on white space into two attributes.
    p.emplace(t.name, t.colour8);
    // No bold for backgrounds: the nearest of the eight colours.
    if (t.background) p.emplace(std::string("on_") + t.name, std::string("on_") + t.background);
  }
  return p;
}

// count stays 0 and palette stays null when TERM is unknown. escapes caches finished escapes by
// joined colour key and is used by colored_list only.
struct State {
  bool decided = false;
  int count = 0;
  const Palette* palette = nullptr;
  bool safe = false;
  std::map<std::string, std::string, std::less<>> escapes;
};
State& state() {
  static State s;
  return s;
}

State& decided_state() {
  State& s = state();
  if (!s.decided) {
    // The caller's terminal: the daemon environment has no TERM.
    s.count = Halyard::Terminal::get_max_colors_for_terminal(Halyard::Services::Env::caller_term().value_or(""))
                  .value_or(0);
    // With 88 colours (e.g. from "foo-88color") the 16-colour palette is chosen. Counts from 1 to
    // 15 get the 8-colour one.
    if (s.count >= 256)
      s.palette = &palette_256();
    else if (s.count >= 16)
      s.palette = &palette_16();
    else if (s.count > 0)
      s.palette = &palette_8();
    // Safety is recorded even when the count is 0. colouring needs both a positive count and
    // safety.
    s.safe = Halyard::Terminal::it_is_safe_to_colorize();
    s.decided = true;
  }
  return s;
}

bool colouring(const State& s) { return s.count > 0 && s.safe; }

// Only called while colouring, so a palette has been chosen.
std::string mapped_colour(const State& s, const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    // A space is added before every name but the first. An empty name list gives "", for which
    // color returns "".
    if (!out.empty()) out += ' ';
    // Names the palette lacks stay as given; "bold" reaches color as "bold".
    auto it = s.palette->find(name);
    out += it != s.palette->end() ? it->second : name;
  }
  return out;
}

}  // namespace

// Each palette is built on first call and lives for the process, so the pointer from palette()
// stays valid across _clear_cache.
const Palette& palette_256() {
  static const Palette p = make_256();
  return p;
}
const Palette& palette_16() {
  static const Palette p = make_16();
  return p;
}
const Palette& palette_8() {
  static const Palette p = make_8();
  return p;
}

int color_count() { return decided_state().count; }
const Palette* palette() { return decided_state().palette; }

std::string colored_list(const std::vector<std::string>& colour, std::string_view text) {
  State& s = decided_state();
  if (!colouring(s)) return std::string(text);
  // {"bold", "base01"} and {"bold base01"} both give the key "bold base01" and share one cache
  // entry.
  std::string key;
  for (const std::string& part : colour) {
    if (!key.empty()) key += ' ';
    key += part;
  }
  auto it = s.escapes.find(key);
  if (it == s.escapes.end()) {
    std::vector<std::string> names = split_attributes(key);
    // If color throws on an unknown name, nothing is inserted, so the next call throws again.
    it = s.escapes.emplace(key, color(mapped_colour(s, names))).first;
  }
  std::string out = it->second;
  out.append(text);
  out.append(ANSI_RESET);
  return out;
}

std::string colored(std::string_view text, const std::vector<std::string>& attributes) {
  State& s = decided_state();
  if (!colouring(s)) return std::string(text);
  std::vector<std::string> names;
  for (const std::string& a : attributes)
    for (std::string& n : split_attributes(a)) names.push_back(std::move(n));
  // This form uses no cache: the escape is rebuilt on every call.
  std::string out = color(mapped_colour(s, names));
  out.append(text);
  out.append(ANSI_RESET);
  return out;
}

void _clear_cache() {
  // Terminal's cache is cleared too, so the next decision looks up the colour count again instead
  // of reusing the old answer.
  state() = State{};
  Halyard::Terminal::_clear_cache();
}

}  // namespace Halyard::Term::ANSIColor::Solarize
