#pragma once
// Colours of the message kinds that carry a verdict. They use
// the attribute vocabulary of Halyard::Term::ANSIColor plus Solarized tone
// names, which the terminal's palette maps.

#include <string_view>

#include "Halyard/Output.hpp"

namespace Halyard {

struct Output::Terminal {
  static constexpr std::string_view COLOR_ERROR = "bold red";
  static constexpr std::string_view COLOR_WARN = "bold yellow";
  static constexpr std::string_view COLOR_SUCCESS = "bold green";
};

}  // namespace Halyard
