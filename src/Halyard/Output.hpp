#pragma once
// The output object: every line the tool shows its user goes through one.
//
// This base class renders each message as one JSON record per line, for
// programs that read the tool's output. Human-readable rendering lives in
// Output::Formatted and its subclasses (Plain, Terminal, HTML).
//
// Message contents are JSON values: a string (text), an array (lines, joined
// with newlines) or an object whose "msg" field holds the text. A source is
// null (none), one of SOURCE_LOCAL / SOURCE_REMOTE, or an object whose "host"
// field names the origin.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace Halyard {

class Output {
 public:
  using Contents = nlohmann::json;
  using Source = nlohmann::json;

  static constexpr int SOURCE_LOCAL = 0;
  static constexpr int SOURCE_REMOTE = 1;
  /// No source; also the empty colour (no colour).
  static constexpr std::string_view SOURCE_NONE = "";
  static constexpr int COMPLETE_MESSAGE = 0;
  static constexpr int PARTIAL_MESSAGE = 1;

  /// Process-wide switch: while false, debug() writes nothing. (Named
  /// debug_switch because debug is also the operation.) Nothing in the tool
  /// sets it.
  static inline bool debug_switch = false;

  /// The kinds the operations send. Other kind names may be passed to
  /// message(); Formatted classes write those raw.
  enum class Kind { error, warn, success, header, out, debug };
  static std::string_view kind_name(Kind kind);
  static std::optional<Kind> kind_from_name(std::string_view name);

  /// Constructor options; nothing else is accepted.
  struct Options {
    int filehandle = 1;     ///< descriptor written to; not owned
    Source source = nullptr;  ///< default source of the JSON rendering
  };

  /// Raises the indentation while alive (see create_indent_guard).
  class [[nodiscard]] IndentGuard {
   public:
    explicit IndentGuard(Output& output) : output_(&output) {}
    IndentGuard(IndentGuard&& other) noexcept : output_(other.output_) { other.output_ = nullptr; }
    IndentGuard& operator=(IndentGuard&&) = delete;
    IndentGuard(const IndentGuard&) = delete;
    IndentGuard& operator=(const IndentGuard&) = delete;
    ~IndentGuard();

   private:
    Output* output_;
  };

  class Formatted;
  struct Terminal;

  Output();
  explicit Output(Options options);
  virtual ~Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  /// Renders one message of `kind`. `partial` is PARTIAL_MESSAGE when the
  /// text continues on the same line (any non-zero value counts as partial).
  /// Write errors are not reported.
  virtual void message(std::string_view kind, const Contents& contents, const Source& source = nullptr,
                       int partial = COMPLETE_MESSAGE);
  void message(Kind kind, const Contents& contents, const Source& source = nullptr, int partial = COMPLETE_MESSAGE) {
    message(kind_name(kind), contents, source, partial);
  }

  void error(const Contents& c, const Source& s = nullptr, int partial = COMPLETE_MESSAGE) { message(Kind::error, c, s, partial); }
  void warn(const Contents& c, const Source& s = nullptr, int partial = COMPLETE_MESSAGE) { message(Kind::warn, c, s, partial); }
  void warning(const Contents& c, const Source& s = nullptr, int partial = COMPLETE_MESSAGE) { warn(c, s, partial); }
  void success(const Contents& c, const Source& s = nullptr, int partial = COMPLETE_MESSAGE) { message(Kind::success, c, s, partial); }
  void out(const Contents& c, const Source& s = nullptr, int partial = COMPLETE_MESSAGE) { message(Kind::out, c, s, partial); }
  void info(const Contents& c, const Source& s = nullptr, int partial = COMPLETE_MESSAGE) { out(c, s, partial); }
  /// Writes nothing unless debug_switch is on.
  void debug(const Contents& c, const Source& s = nullptr, int partial = COMPLETE_MESSAGE) {
    if (debug_switch) message(Kind::debug, c, s, partial);
  }

  /// Sends `line` with error, warn or out, by its wording.
  void output_highlighted_message(std::string_view line);
  /// Which operation output_highlighted_message picks for `line`.
  static Kind classify_line(std::string_view line);

  /// The header line (header kind), then every non-empty line of `block` one
  /// level deeper, highlighted, then an empty line at the original level.
  void display_message_set(std::string_view header, std::string_view block);

  unsigned increase_indent_level() { return ++_indent_level; }
  /// Lowers the level by one and answers it; at 0 warns on standard error
  /// and answers nothing.
  std::optional<unsigned> decrease_indent_level();
  unsigned get_indent_level() const { return _indent_level; }
  void reset_indent_level() { _indent_level = 0; }
  /// Raises the level by one until the returned guard is destroyed. The
  /// result must be kept: [[nodiscard]] turns dropping it into a compile
  /// error under -Werror.
  [[nodiscard]] IndentGuard create_indent_guard() {
    increase_indent_level();
    return IndentGuard(*this);
  }

  bool set_source(Source source) {
    _source = std::move(source);
    return true;
  }
  const Source& source() const { return _source; }
  int filehandle() const { return _filehandle; }

  /// Writes `text`, an answer whose line format other programs read (the
  /// status and check answers). This rendering sends it as one out record,
  /// so that every line stays a JSON record; the Formatted classes write it
  /// laid out as it is (see there).
  virtual void write_verbatim(std::string_view text);

  /// Stands for an output object inside a serialised record.
  static std::string_view TO_JSON() { return "[output object]"; }

 protected:
  /// Writes all of `text` to the descriptor (one write(2) unless interrupted
  /// or short); errors are ignored.
  void _write(std::string_view text) const;
  /// Makes plain text safe for the output medium; identity except for HTML.
  virtual std::string _escape(std::string_view text) const { return std::string(text); }

  int _filehandle = 1;
  Source _source = nullptr;
  unsigned _indent_level = 0;
};

/// Serialising a record that holds an output object gives its placeholder.
inline void to_json(nlohmann::json& j, const Output&) { j = Output::TO_JSON(); }

/// A JSON text as the encoder writes it (valid UTF-8) with DEL and the C1
/// controls (U+0080-U+009F) escaped too, as \u007f..\u009f: every record the
/// tool writes goes through this, so that none carries them raw.
std::string escape_del_and_c1(std::string json);

/// Writes one JSON record line to `fd` whole: a TERM or INT arriving meanwhile
/// is held back until the line is out, so that the record the handler writes
/// never lands inside another line. Written as user output (see
/// Sys::UserOutput): a dead output takes nothing.
void write_record_line(int fd, std::string_view line);


}  // namespace Halyard
