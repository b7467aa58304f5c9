#pragma once
// Human-readable rendering: messages are split into lines, indented, given
// the colour of their kind and written with line ends, while the object
// remembers whether the last write ended a line, so that a progress line can
// be built from several partial messages.
//
// Subclasses supply the indentation, the line end, the text formatter and the
// escaping of text (identity except for HTML).
//
// Message text may come from outside the tool (daemon output, log excerpts,
// systemctl's answers): its control characters are made visible
// (Halyard::Term::visible) before the class adds colour or markup, so that
// only the tool's own colour sequences reach a terminal.

#include <string>
#include <string_view>

#include "Halyard/Output.hpp"

namespace Halyard {

class Output::Formatted : public Output {
 public:
  class Plain;
  class Terminal;
  class HTML;

  /// Colour of header lines (display_message_set).
  static constexpr std::string_view HEADER_COLOR = "bold blue";
  /// Colour of out/debug messages whose source names a remote host.
  static constexpr std::string_view REMOTE_HOST_COLOR = "cyan";
  /// Lead-in of messages of a kind outside the known ones: "[kind] ".
  static std::string raw_lead_in(std::string_view kind) { return "[" + std::string(kind) + "] "; }

  using Output::message;
  /// Known kinds go through the line algorithm in their colour; other kinds
  /// are written raw in one write: lead-in, text (or the record's fields as
  /// "key=value" pairs joined by ", "), line end. The object's own source is
  /// not consulted.
  void message(std::string_view kind, const Contents& contents, const Source& source = nullptr,
               int partial = COMPLETE_MESSAGE) override;
  ~Formatted() override;

  /// Writes `text`, which comes from outside the tool, laid out as it is:
  /// its own line ends, no indentation, no colour. Control characters are
  /// shown and the text is escaped for the medium (HTML), as in every other
  /// message; a pending progress line is ended first.
  void write_verbatim(std::string_view text) override;

  /// Indentation 0, at the start of a line; answers true.
  bool reset();
  /// `text` formatted in `colour` by the class's formatter; "" means none.
  std::string format_message(std::string_view colour, std::string_view text) const {
    return _format_text(colour, text);
  }
  bool last_message_had_newline() const { return _last_message_had_newline; }

  /// Colour of a known kind for `source` ("" for none).
  static std::string_view color_for(Kind kind, const Source& source);
  /// The text of `contents`: a record's "msg", lines joined with newlines,
  /// null as "", any other value in its JSON form.
  static std::string text_of(const Contents& contents);

 protected:
  Formatted();
  explicit Formatted(Options options);

  /// Indentation for the current level.
  virtual std::string _indent() const = 0;
  virtual std::string_view _line_end() const = 0;
  virtual std::string _format_text(std::string_view colour, std::string_view text) const = 0;

  /// Writes `text` line by line in `colour`; see the contract in the .cpp.
  void _safe_render_message(const std::string& text, std::string_view colour, int partial);

  bool _last_message_had_newline = true;
};

}  // namespace Halyard
