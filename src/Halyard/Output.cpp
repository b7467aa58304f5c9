#include "Halyard/Output.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "Halyard/Output/Formatted.hpp"
#include "Halyard/Regex.hpp"
#include "Halyard/Sys/Signals.hpp"
#include "Halyard/Sys/UserOutput.hpp"
#include "Halyard/Term/PendingLine.hpp"
#include "Halyard/Term/Visible.hpp"
#include "Halyard/Term/Warning.hpp"

namespace Halyard {

namespace {
constexpr std::string_view kKindNames[] = {"error", "warn", "success", "header", "out", "debug"};

}  // namespace

// The JSON encoder escapes C0 controls but writes DEL and the C1 controls
// (U+0080-U+009F) as they are; a record shown on a terminal must not carry
// them raw. Escaping them the JSON way changes nothing for a reader of the
// record. `json` is valid UTF-8 (the encoder replaces invalid bytes), so
// C2 80..C2 9F is always one of those characters.
std::string escape_del_and_c1(std::string json) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(json[i]);
    unsigned char code = 0;
    if (c == 0x7F) {
      code = c;
    } else if (c == 0xC2 && i + 1 < json.size() && static_cast<unsigned char>(json[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(json[i + 1]) <= 0x9F) {
      code = static_cast<unsigned char>(json[++i]);
    } else {
      out += json[i];
      continue;
    }
    out += "\\u00";
    out += kHex[code >> 4];
    out += kHex[code & 0xF];
  }
  return out;
}

void write_record_line(int fd, std::string_view line) {
  sigset_t term, old;
  sigemptyset(&term);
  Sys::add_ending_signals(term);
  const bool held = ::sigprocmask(SIG_BLOCK, &term, &old) == 0;
  Sys::UserOutput::write(fd, line);
  if (held) ::sigprocmask(SIG_SETMASK, &old, nullptr);
}

std::string_view Output::kind_name(Kind kind) { return kKindNames[static_cast<int>(kind)]; }

std::optional<Output::Kind> Output::kind_from_name(std::string_view name) {
  for (int i = 0; i < static_cast<int>(std::size(kKindNames)); ++i)
    if (kKindNames[i] == name) return static_cast<Kind>(i);
  return std::nullopt;
}

Output::IndentGuard::~IndentGuard() {
  // Someone may have reset the level inside the guarded block; lowering is
  // then already done and must not warn.
  if (output_ && output_->get_indent_level() > 0) output_->decrease_indent_level();
}

Output::Output() : Output(Options{}) {}

Output::Output(Options options) : _filehandle(options.filehandle), _source(std::move(options.source)) {}

void Output::message(std::string_view kind, const Contents& contents, const Source& source, int partial) {
  const Source& chosen = source.is_null() ? _source : source;
  nlohmann::json record = {
      {"indent_level", _indent_level},
      {"pid", static_cast<long>(::getpid())},
      {"type", kind},
      {"contents", contents},
      {"partial", partial ? PARTIAL_MESSAGE : COMPLETE_MESSAGE},
  };
  bool none = chosen.is_null() || (chosen.is_string() && chosen.get_ref<const std::string&>().empty());
  if (!none) record["source"] = chosen;
  // Contents come from daemons' logs too: never let bad UTF-8 fail a write.
  std::string line = escape_del_and_c1(record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  line += '\n';
  write_record_line(_filehandle, line);
}

Output::Kind Output::classify_line(std::string_view line) {
  static const Regex error_line(
      R"((?:(?:(?<!log-)error|(?<![a-zA-Z\.])err)[\]\s:]|:\s*bad \S+ name|\* (?:DIE|FATAL)|\] E ))", Regex::CASELESS);
  static const Regex warn_line(R"((?:warn(?:ing)?[\]\s:]|\] W ))", Regex::CASELESS);
  if (error_line.match(line)) return Kind::error;
  if (warn_line.match(line)) return Kind::warn;
  return Kind::out;
}

void Output::output_highlighted_message(std::string_view line) {
  message(classify_line(line), std::string(line));
}

void Output::display_message_set(std::string_view header, std::string_view block) {
  message(Kind::header, std::string(header) + "\n");
  {
    IndentGuard guard = create_indent_guard();
    // A CR LF line end (a file from another system) ends a line too; a
    // lone CR stays in the text, where it is shown.
    static const Regex newlines(R"((?:\r?\n)+)");
    for (const std::string& piece : newlines.split(block))
      if (!piece.empty()) output_highlighted_message(piece);
  }
  out("\n");
}

std::optional<unsigned> Output::decrease_indent_level() {
  if (_indent_level == 0) {
    Term::warning("Warning: the indentation level cannot go below zero.");
    return std::nullopt;
  }
  return --_indent_level;
}

void Output::write_verbatim(std::string_view text) { out(std::string(text)); }

void Output::Formatted::write_verbatim(std::string_view text) {
  Term::PendingLine::finish_before_write(_filehandle);
  _write(_escape(Term::visible(text)));
}

void Output::_write(std::string_view text) const { Sys::UserOutput::write(_filehandle, text); }

}  // namespace Halyard
