#pragma once
// Text that comes from outside the tool (daemon output, log excerpts,
// systemctl's answers, file contents, names, the arguments it was given) with
// its control characters made visible, so that it cannot move the cursor,
// clear the screen, retitle the window or fake a line of our own when it is
// shown on a terminal or written to a log.
//
// Visible forms:
//   C0 controls 0x00-0x1F   caret notation: ESC -> "^[", BEL -> "^G", CR -> "^M"
//   DEL 0x7F                "^?"
//   C1 controls U+0080-U+009F, whether UTF-8 encoded (C2 80 .. C2 9F) or a
//   lone byte 0x80-0x9F outside any valid UTF-8 sequence
//                           "\x80" .. "\x9f" (four characters, lower-case hex)
// Every other byte is kept, including the continuation bytes of valid UTF-8
// characters and bytes of invalid UTF-8 above 0x9F.
//
// Only the tool's own colour sequences, added by the output classes after
// this, may reach a terminal raw.

#include <string>
#include <string_view>

namespace Halyard::Term {

/// `text` for a medium that keeps lines: tab and newline stay, and so does a
/// carriage return directly before a newline (a CR LF line end). A lone
/// carriage return, which would let the rest of a line overwrite its start,
/// is shown as "^M".
std::string visible(std::string_view text);

/// `text` for a one-line field (a trace record, a name inside a line): tab
/// stays, newline and every carriage return are shown too ("^J", "^M").
std::string visible_line(std::string_view text);

}  // namespace Halyard::Term
