#pragma once
// Output for a web page: every text is HTML-escaped, lines end in "<br />",
// indentation is four non-breaking spaces per level, and coloured kinds are
// wrapped in <span class="halyard-output-KIND"> so that the page's style
// sheet decides the look.

#include "Halyard/Output/Formatted.hpp"

namespace Halyard {

class Output::Formatted::HTML : public Output::Formatted {
 public:
  HTML() = default;
  explicit HTML(Options options) : Formatted(std::move(options)) {}

  /// &, <, >, " and ' as entities.
  static std::string escape(std::string_view text);
  /// CSS class for a colour: the kind that uses it
  /// ("halyard-output-error"), or "halyard-output-color" for any other.
  static std::string_view css_class(std::string_view colour);

 protected:
  std::string _indent() const override;
  std::string_view _line_end() const override { return "<br />\n"; }
  std::string _format_text(std::string_view colour, std::string_view text) const override;
  std::string _escape(std::string_view text) const override { return escape(text); }
};

}  // namespace Halyard
