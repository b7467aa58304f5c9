#pragma once
// Thin RAII wrapper over PCRE2: the system's patterns are Perl-compatible
// (look-behind, \b, \A, \z), which std::regex cannot run.
//
// A Regex is compiled once and matched many times; one matched often is
// compiled to machine code too (JIT, when available).
// Objects are not thread-safe: the match buffer is kept between calls, and the
// tool is single-threaded.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Halyard {

class Regex {
 public:
  enum Flags : uint32_t {
    NONE = 0,
    CASELESS = 1u << 0,   // /i
    MULTILINE = 1u << 1,  // /m
    DOTALL = 1u << 2,     // /s
    EXTENDED = 1u << 3,   // /x
  };

  struct Match {
    size_t start = 0;  // offset of the whole match
    size_t end = 0;
    /// groups[0] is the whole match; unset groups are nullopt.
    std::vector<std::optional<std::string>> groups;
    /// Group text, empty when the group did not take part.
    std::string group(size_t i) const { return i < groups.size() && groups[i] ? *groups[i] : std::string(); }
  };

  /// Compiles `pattern`; a bad pattern throws Halyard::Exception (InvalidArgument)
  /// naming the pattern and PCRE2's message.
  explicit Regex(std::string_view pattern, uint32_t flags = NONE);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  /// True when the pattern matches anywhere in `subject`.
  bool match(std::string_view subject) const;
  /// First match at or after `offset`.
  std::optional<Match> search(std::string_view subject, size_t offset = 0) const;
  /// Every non-overlapping match.
  std::vector<Match> search_all(std::string_view subject) const;
  /// Replace the first match (or all with `global`); `$1`, `${name}` refer to groups.
  std::string replace(std::string_view subject, std::string_view replacement, bool global = false) const;
  std::string replace_all(std::string_view subject, std::string_view replacement) const {
    return replace(subject, replacement, true);
  }
  /// Split on matches of the pattern (Perl's split without a limit: trailing
  /// empty fields are dropped).
  std::vector<std::string> split(std::string_view subject) const;

  const std::string& pattern() const { return pattern_; }
  uint32_t flags() const { return flags_; }

  /// Matches of one pattern after which it is compiled to machine code (JIT).
  static constexpr unsigned JIT_AFTER = 16;

  /// Quote every metacharacter so that `text` matches literally.
  static std::string quote(std::string_view text);

 private:
  struct Impl;
  std::string pattern_;
  uint32_t flags_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Halyard
