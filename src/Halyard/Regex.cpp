// Implements Regex on PCRE2 with 8-bit code units. The constructor maps the class's flag bits to
// PCRE2 options, compiles the pattern and makes one match-data block sized for it, which every
// later match reuses. match and search go through Impl::use, which JIT-compiles the pattern once
// it has been used JIT_AFTER times. search_all and split are built on search, and replace on
// pcre2_substitute; compile and substitution errors become InvalidArgument exceptions with PCRE2's
// message.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "Halyard/Regex.hpp"

#include <pcre2.h>

#include <cctype>

#include "Halyard/Exception.hpp"

namespace Halyard {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_data* md = nullptr;
  // Counts up to JIT_AFTER and then stops, so it cannot wrap and JIT compilation is tried once:
  // with 16, the sixteenth call compiles and later calls skip the increment.
  unsigned uses = 0;
  // Machine code pays off only for a pattern matched again and again (the
  // /proc scans); most patterns of a run are matched a few times, and the
  // JIT compiler alone is most of PCRE2's code to page in. JIT is an
  // optimisation only: matching works the same without it.
  void use() {
    if (uses < JIT_AFTER && ++uses == JIT_AFTER) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  }
  // code is null when compilation failed, and md stays null until after it, so each is checked
  // before it is freed.
  ~Impl() {
    if (md) pcre2_match_data_free(md);
    if (code) pcre2_code_free(code);
  }
};

namespace {

std::string pcre_error_text(int rc) {
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(rc, buf, sizeof buf);
  return reinterpret_cast<const char*>(buf);
}

}  // namespace

Regex::Regex(std::string_view pattern, uint32_t flags) : pattern_(pattern), flags_(flags), impl_(std::make_unique<Impl>()) {
  uint32_t opts = 0;
  if (flags & CASELESS) opts |= PCRE2_CASELESS;
  if (flags & MULTILINE) opts |= PCRE2_MULTILINE;
  if (flags & DOTALL) opts |= PCRE2_DOTALL;
  if (flags & EXTENDED) opts |= PCRE2_EXTENDED;
  int err = 0;
  PCRE2_SIZE erroff = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(), opts, &err, &erroff, nullptr);
  if (!impl_->code) {
    throw Exception::create("InvalidArgument",
                            {{"message", "bad pattern \"" + pattern_ + "\" at offset " + std::to_string(erroff) + ": " +
                                             pcre_error_text(err)}});
  }
  // Sized from the pattern, the block has room for every capture group, so the ovector read in
  // search holds capture count + 1 pairs.
  impl_->md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::match(std::string_view subject) const {
  impl_->use();
  // A negative rc covers both "no match" and matching errors, and both answer false.
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, impl_->md, nullptr);
  return rc >= 0;
}

std::optional<Regex::Match> Regex::search(std::string_view subject, size_t offset) const {
  // An offset equal to the size is still searched, so an empty match at the very end can be found.
  if (offset > subject.size()) return std::nullopt;
  impl_->use();
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset, 0, impl_->md,
                       nullptr);
  if (rc < 0) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(impl_->md);
  uint32_t count = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &count);
  Match m;
  m.start = ov[0];
  m.end = ov[1];
  m.groups.resize(count + 1);
  // rc is one more than the highest group set, so later groups stay nullopt. For (a)|(b) on "a",
  // rc is 2 and group 2 is never read. On "b", rc is 3 and group 1 is skipped as PCRE2_UNSET.
  for (uint32_t i = 0; i <= count && static_cast<int>(i) < rc; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    m.groups[i] = std::string(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
  }
  return m;
}

std::vector<Regex::Match> Regex::search_all(std::string_view subject) const {
  std::vector<Match> out;
  size_t offset = 0;
  while (offset <= subject.size()) {
    auto m = search(subject, offset);
    if (!m) break;
    // An empty match advances by one so that the loop ends.
    offset = m->end > m->start ? m->end : m->end + 1;
    out.push_back(std::move(*m));
  }
  return out;
}

std::string Regex::replace(std::string_view subject, std::string_view replacement, bool global) const {
  // With OVERFLOW_LENGTH, a buffer that is too small gives NOMEMORY and sets outlen to the size
  // needed, so the second try is given exactly that much room.
  uint32_t opts = PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | (global ? PCRE2_SUBSTITUTE_GLOBAL : 0);
  std::string out(subject.size() + replacement.size() + 64, '\0');
  impl_->use();
  for (int tries = 0; tries < 2; ++tries) {
    PCRE2_SIZE outlen = out.size();
    int rc = pcre2_substitute(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, opts,
                              impl_->md, nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &outlen);
    if (rc == PCRE2_ERROR_NOMEMORY) {
      out.assign(outlen, '\0');
      continue;
    }
    if (rc < 0) {
      throw Exception::create("InvalidArgument", {{"message", "bad replacement \"" + std::string(replacement) +
                                                                  "\" for pattern \"" + pattern_ +
                                                                  "\": " + pcre_error_text(rc)}});
    }
    // outlen excludes the terminating zero, so this trims the padding.
    out.resize(outlen);
    return out;
  }
  return std::string(subject);
}

std::vector<std::string> Regex::split(std::string_view subject) const {
  std::vector<std::string> out;
  size_t pos = 0;
  for (const auto& m : search_all(subject)) {
    // Empty matches at either end split nothing. For x* on "ab", the matches at 0 and 2 are
    // skipped and the one at 1 gives "a" and "b".
    if (m.end == m.start && (m.start == 0 || m.start >= subject.size())) continue;
    if (m.start == 0 && m.end > 0 && pos == 0) {
      out.emplace_back();  // a leading separator gives a leading empty field
      pos = m.end;
      continue;
    }
    out.emplace_back(subject.substr(pos, m.start - pos));
    pos = m.end;
  }
  out.emplace_back(subject.substr(pos));
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string Regex::quote(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Any ASCII character other than a letter, digit or underscore gets a backslash, so "a.b"
    // becomes "a\.b". Bytes with the high bit set pass as they are, which keeps UTF-8 sequences
    // whole.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_') && !(static_cast<unsigned char>(c) & 0x80)) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace Halyard
