/*
 * Renders messages for a web page: every text is entity-escaped, indentation becomes non-breaking
 * spaces, and each colour becomes a span whose class is looked up from the colour text.
 */
#include "Halyard/Output/Formatted/HTML.hpp"

#include "Halyard/Output/Terminal.hpp"

namespace Halyard {

// Only these five characters change; every other byte, including UTF-8 sequences, is copied
// unchanged, so "a<b" gives "a&lt;b".
std::string Output::Formatted::HTML::escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The colour text is compared in order and the first match wins; any colour not listed falls to
// the generic class.
std::string_view Output::Formatted::HTML::css_class(std::string_view colour) {
  if (colour == Output::Terminal::COLOR_ERROR) return "halyard-output-error";
  if (colour == Output::Terminal::COLOR_WARN) return "halyard-output-warn";
  if (colour == Output::Terminal::COLOR_SUCCESS) return "halyard-output-success";
  if (colour == HEADER_COLOR) return "halyard-output-header";
  if (colour == REMOTE_HOST_COLOR) return "halyard-output-remote";
  return "halyard-output-color";
}

std::string Output::Formatted::HTML::_indent() const {
  std::string out;
  // Level 2 gives eight entities, which a browser keeps instead of collapsing them as it would
  // plain spaces.
  for (unsigned i = 0; i < _indent_level; ++i) out += "&nbsp;&nbsp;&nbsp;&nbsp;";
  return out;
}

std::string Output::Formatted::HTML::_format_text(std::string_view colour, std::string_view text) const {
  // An empty colour means none: the text is escaped but not wrapped in a span.
  if (colour.empty()) return escape(text);
  return "<span class=\"" + std::string(css_class(colour)) + "\">" + escape(text) + "</span>";
}

}  // namespace Halyard
