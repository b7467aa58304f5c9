#pragma once
// The default output object: Plain's layout with each line wrapped in the
// colour escapes of its kind, when the terminal can show colour (see
// Halyard::Term::ANSIColor::Solarize) and no colour-disabling marker file
// exists under product_dir and NO_COLOR is empty or unset.

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "Halyard/Output/Formatted/Plain.hpp"

namespace Halyard {

class Output::Formatted::Terminal : public Output::Formatted::Plain {
 public:
  /// The product's data directory.
  static inline std::string product_dir = "/var/halyard";
  /// Names under product_dir whose existence turns colour off: one for every
  /// tool of the product, one for this tool alone.
  static inline std::vector<std::string> COLOR_DISABLE_MARKERS = {"nocolor", "restartsrv_nocolor"};

  Terminal() = default;
  explicit Terminal(Options options) : Plain(std::move(options)) {}

  /// True when a marker file exists or NO_COLOR is set and not empty;
  /// decided on first use and kept.
  static bool colors_disabled();
  /// Forgets the marker decision.
  static void _clear_cache();
  /// Whether a descriptor is a terminal (isatty); tests replace it.
  static inline bool (*is_terminal)(int fd) = [](int fd) { return ::isatty(fd) == 1; };

 protected:
  std::string _format_text(std::string_view colour, std::string_view text) const override;

 private:
  /// Colour is written only to a terminal: decided on the first coloured
  /// message for this object's descriptor.
  bool writes_to_terminal() const;
  mutable std::optional<bool> _on_terminal;
};

}  // namespace Halyard
