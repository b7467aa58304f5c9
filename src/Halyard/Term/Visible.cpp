/*
 * Rewrites text in one pass so that C0 controls, DEL and C1 controls appear in visible form, while
 * printable ASCII and well-formed UTF-8 pass through. utf8_length decides whether a byte of 0x80
 * or above starts a valid sequence, and append_c1 writes the four-character hex form. visible and
 * visible_line differ only in whether line breaks are kept.
 */
#include "Halyard/Term/Visible.hpp"

namespace Halyard::Term {
namespace {

bool continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Length of the well-formed UTF-8 sequence at the start of `s` (no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0 when there is none.
size_t utf8_length(std::string_view s) {
  const auto at = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b = at(0);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return s.size() >= 2 && continuation(at(1)) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (s.size() < 3) return 0;
    // The narrowed ranges for the second byte reject overlong forms after E0 and surrogates after
    // ED. The four-byte branch below does the same for overlong forms after F0 and for code points
    // beyond U+10FFFF after F4.
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && continuation(at(2)) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (s.size() < 4) return 0;
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && continuation(at(2)) && continuation(at(3)) ? 4 : 0;
  }
  return 0;
}

void append_c1(std::string& out, unsigned char code) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[code >> 4];
  out += kHex[code & 0xF];
}

std::string make_visible(std::string_view text, bool keep_line_breaks) {
  const auto kept = [&](size_t i) {
    const char c = text[i];
    if (c == '\t') return true;
    if (!keep_line_breaks) return false;
    // A CR is kept only when LF follows it, so a CR that ends the text counts as lone and becomes
    // "^M".
    return c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
  };
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      if (kept(i)) {
        out += static_cast<char>(c);
      } else {
        out += '^';
        // Adding 0x40 gives the caret letter: ESC 0x1B + 0x40 = 0x5B '['.
        out += c == 0x7F ? '?' : static_cast<char>(c + 0x40);
      }
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t n = utf8_length(text.substr(i));
    if (n == 0) {
      // Not UTF-8: a lone byte, which an 8-bit terminal takes as a C1 control
      // when it lies in 0x80-0x9F.
      if (c <= 0x9F)
        append_c1(out, c);
      else
        out += static_cast<char>(c);
      ++i;
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      append_c1(out, static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

std::string visible(std::string_view text) { return make_visible(text, true); }

std::string visible_line(std::string_view text) { return make_visible(text, false); }

}  // namespace Halyard::Term
