#pragma once
// Property checks shared by the fuzz targets: a failed check prints what was
// wrong and aborts, which libFuzzer records as a finding with its input.
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Halyard/Proc/PidNumber.hpp"

namespace fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property violated: %s: [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void require(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

/// A PID the tool may act on: from 2 to below the kernel's limit.
inline void require_pid(pid_t pid, const char* what) {
  require(pid >= 2 && pid < Halyard::Proc::pid_max(), what, std::to_string(pid));
}

inline bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

/// Length of the well-formed UTF-8 sequence at s[i] (no overlong forms, no
/// surrogates, nothing above U+10FFFF), or 0.
inline size_t utf8_length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(k) & 0xc0) != 0x80) return 0;
  if (c == 0xe0 && b(1) < 0xa0) return 0;
  if (c == 0xed && b(1) > 0x9f) return 0;
  if (c == 0xf0 && b(1) < 0x90) return 0;
  if (c == 0xf4 && b(1) > 0x8f) return 0;
  return n;
}

/// True when `s` holds something a terminal would act on: a C0 control other
/// than those in `allowed`, DEL, a C1 control encoded in UTF-8, or a byte
/// 0x80-0x9F outside a well-formed UTF-8 sequence.
inline bool has_control(std::string_view s, std::string_view allowed = {}) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 || c == 0x7f) && allowed.find(static_cast<char>(c)) == std::string_view::npos) return true;
      ++i;
      continue;
    }
    if (size_t n = utf8_length(s, i)) {
      if (c == 0xc2 && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return true;
      i += n;
      continue;
    }
    if (c <= 0x9f) return true;
    ++i;
  }
  return false;
}

/// The input split at NUL bytes (an argument vector, a /proc cmdline).
inline std::vector<std::string> split_nul(std::string_view in) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= in.size()) {
    size_t nul = in.find('\0', start);
    if (nul == std::string_view::npos) nul = in.size();
    out.emplace_back(in.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

}  // namespace fuzz
