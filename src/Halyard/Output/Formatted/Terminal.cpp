#include "Halyard/Output/Formatted/Terminal.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "Halyard/Term/ANSIColor/Solarize.hpp"

namespace Halyard {

namespace {
std::optional<bool>& disabled_flag() {
  static std::optional<bool> flag;
  return flag;
}
}  // namespace

bool Output::Formatted::Terminal::colors_disabled() {
  std::optional<bool>& flag = disabled_flag();
  if (!flag) {
    // The common convention for every program: a non-empty NO_COLOR turns
    // colour off as the marker files do; an empty one counts as unset.
    const char* no_color = std::getenv("NO_COLOR");
    bool found = no_color && *no_color;
    // lstat: a marker counts even as a dangling link. Any error other than
    // "does not exist" also leaves colour on: colour problems never fail output.
    for (const std::string& name : COLOR_DISABLE_MARKERS) {
      struct stat st {};
      if (::lstat((product_dir + "/" + name).c_str(), &st) == 0) found = true;
    }
    flag = found;
  }
  return *flag;
}

void Output::Formatted::Terminal::_clear_cache() { disabled_flag().reset(); }

std::string Output::Formatted::Terminal::_format_text(std::string_view colour, std::string_view text) const {
  if (colour.empty() || colors_disabled()) return std::string(text);
  return Term::ANSIColor::Solarize::colored({std::string(colour)}, text);
}

}  // namespace Halyard
