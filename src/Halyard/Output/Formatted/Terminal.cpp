#include "Halyard/Output/Formatted/Terminal.hpp"

#include <sys/stat.h>

#include <unistd.h>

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

bool Output::Formatted::Terminal::writes_to_terminal() const {
  if (!_on_terminal) _on_terminal = is_terminal(_filehandle);
  return *_on_terminal;
}

void Output::Formatted::Terminal::_clear_cache() { disabled_flag().reset(); }

std::string Output::Formatted::Terminal::_format_text(std::string_view colour, std::string_view text) const {
  // Colour only where this object writes to a terminal: a file or pipe
  // behind it gets the text alone, whatever the other descriptors are.
  if (colour.empty() || colors_disabled() || !writes_to_terminal()) return std::string(text);
  return Term::ANSIColor::Solarize::colored({std::string(colour)}, text);
}

}  // namespace Halyard
