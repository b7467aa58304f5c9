#pragma once
// The default output object: Plain's layout with each line wrapped in the
// colour escapes of its kind, when the terminal can show colour (see
// Halyard::Term::ANSIColor::Solarize) and no colour-disabling marker file
// exists under product_dir and NO_COLOR is empty or unset.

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

 protected:
  std::string _format_text(std::string_view colour, std::string_view text) const override;
};

}  // namespace Halyard
