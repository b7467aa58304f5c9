#include "Halyard/Output/Formatted.hpp"

#include <vector>

#include "Halyard/Output/Terminal.hpp"
#include "Halyard/Term/PendingLine.hpp"
#include "Halyard/Term/Visible.hpp"

namespace Halyard {

namespace {

// Truth of a "host" field as the callers mean it: absent, null, false, 0,
// "" and "0" name no host.
bool truthy(const nlohmann::json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return !s.empty() && s != "0";
  }
  return true;
}

std::string scalar_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Lines of `text` with trailing empty pieces dropped ("a\nb\n" -> a, b). The
// carriage return of a CR LF line end belongs to the line end, which the
// class writes itself.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    size_t end = nl > start && text[nl - 1] == '\r' ? nl - 1 : nl;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace

Output::Formatted::Formatted() : Formatted(Options{}) {}

Output::Formatted::Formatted(Options options) : Output(std::move(options)) { reset(); }

Output::Formatted::~Formatted() { Term::PendingLine::closed(this); }

bool Output::Formatted::reset() {
  _indent_level = 0;
  _last_message_had_newline = true;
  Term::PendingLine::closed(this);
  return true;
}

std::string Output::Formatted::text_of(const Contents& contents) {
  const nlohmann::json& text = contents.is_object() && contents.contains("msg") ? contents["msg"]
                               : contents.is_object()                           ? nlohmann::json()
                                                                                : contents;
  if (!text.is_array()) return scalar_text(text);
  std::string joined;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i) joined += '\n';
    joined += scalar_text(text[i]);
  }
  return joined;
}

std::string_view Output::Formatted::color_for(Kind kind, const Source& source) {
  switch (kind) {
    case Kind::error:
      return Output::Terminal::COLOR_ERROR;
    case Kind::warn:
      return Output::Terminal::COLOR_WARN;
    case Kind::success:
      return Output::Terminal::COLOR_SUCCESS;
    case Kind::header:
      return HEADER_COLOR;
    case Kind::out:
    case Kind::debug:
      if (source.is_object() && source.contains("host") && truthy(source["host"])) return REMOTE_HOST_COLOR;
      return SOURCE_NONE;
  }
  return SOURCE_NONE;
}

// Message text is made visible here, before the class adds its own colour
// sequences or markup: any of it may come from a daemon, a log or systemctl.
void Output::Formatted::message(std::string_view kind, const Contents& contents, const Source& source, int partial) {
  if (std::optional<Kind> known = kind_from_name(kind)) {
    _safe_render_message(Term::visible(text_of(contents)), color_for(*known, source), partial);
    return;
  }
  // A kind nobody styles: one self-describing line, outside the line state.
  std::string body;
  if (contents.is_object()) {
    for (const auto& [key, value] : contents.items()) {
      if (!body.empty()) body += ", ";
      body += key + "=" + scalar_text(value);
    }
  } else {
    body = text_of(contents);
  }
  std::string line = _escape(Term::visible(raw_lead_in(kind) + body));
  line.append(_line_end());
  _write(line);
}

// The line algorithm. A text ending in a newline "closes" its line. Lines
// after the first are not indented differently from the first: the indent
// decision is taken once, from the state the previous message left, which is
// what lets a partial message be continued by the next call. A partial
// message of several lines leaves its last line open even when the text
// ended with a newline. The whole message goes out in one write. A line left
// open is registered as pending, so that other writers to the same terminal
// end it before writing (their text then starts on a line of its own, and so
// does the message that continues it here); a line another writer left open
// is ended here the same way.
void Output::Formatted::_safe_render_message(const std::string& text, std::string_view colour, int partial) {
  Term::PendingLine::finish_before_write(_filehandle, this);
  bool closing = !text.empty() && text.back() == '\n';
  std::vector<std::string_view> lines = split_lines(text);
  if (lines.empty()) lines.emplace_back();

  long last_ended = -1;
  const long last = static_cast<long>(lines.size()) - 1;
  if (lines.size() == 1) {
    if (!partial || closing) {
      last_ended = 0;
      closing = true;
    }
  } else {
    last_ended = partial ? last - 1 : last;
    closing = last_ended == last;
  }

  const std::string indent = _last_message_had_newline ? _indent() : std::string();
  const std::string_view line_end = _line_end();
  std::string piece;
  for (long i = 0; i <= last; ++i) {
    piece += indent;
    piece += format_message(colour, lines[static_cast<size_t>(i)]);
    if (i <= last_ended) piece += line_end;
  }
  _write(piece);
  _last_message_had_newline = closing;
  if (closing) {
    Term::PendingLine::closed(this);
  } else {
    Term::PendingLine::opened(this, _filehandle, [this] {
      _write(_line_end());
      _last_message_had_newline = true;
    });
  }
}

}  // namespace Halyard
