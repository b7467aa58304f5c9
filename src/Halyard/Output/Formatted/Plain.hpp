#pragma once
// Uncoloured human-readable output: a tab per indentation level, "\n" line
// ends, text written as it is.

#include "Halyard/Output/Formatted.hpp"

namespace Halyard {

class Output::Formatted::Plain : public Output::Formatted {
 public:
  static constexpr char INDENT_CHAR = '\t';

  Plain() = default;
  explicit Plain(Options options) : Formatted(std::move(options)) {}

 protected:
  std::string _indent() const override { return std::string(_indent_level, INDENT_CHAR); }
  std::string_view _line_end() const override { return "\n"; }
  std::string _format_text(std::string_view, std::string_view text) const override { return std::string(text); }
};

}  // namespace Halyard
