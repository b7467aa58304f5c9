/*
 * Counts the user domains in the domain map, reads the `maxmem` setting, and derives the default
 * limit from the domain count. default_value asks count_user_domains, which is the file reader
 * unless it has been replaced, and treats a missing count or a thrown exception as 1 domain.
 */
#include "Halyard/Maxmem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

namespace Halyard::Maxmem {

std::optional<uint64_t> count_user_domains_from_file() {
  int fd = ::open(USER_DOMAINS_FILE.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  uint64_t count = 0;
  // A line counts once, at its first character that is not a blank. A '*' or '#' as its very first
  // character marks it as already counted, so "example.com: bob" adds 1, while "# note", "*:
  // nobody" and blank lines add nothing.
  bool line_start = true;
  bool counted = false;  // the current line already counts as a domain
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\n') {
        line_start = true;
        counted = false;
        continue;
      }
      if (line_start) {
        line_start = false;
        // The catch-all line and comments name no domain.
        counted = c == '*' || c == '#';
        if (counted) continue;
      }
      if (!counted && c != ' ' && c != '\t' && c != '\r') {
        counted = true;
        ++count;
      }
    }
  }
  ::close(fd);
  // A read error gives nothing, not the partial count.
  if (n < 0) return std::nullopt;
  return count;
}

std::optional<uint64_t> parse_setting(std::string_view text) {
  constexpr std::string_view blanks = " \t\r";
  const size_t first = text.find_first_not_of(blanks);
  // Empty or all-blank text is 0, meaning unlimited.
  if (first == std::string_view::npos) return 0;
  text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
  // Requiring a leading digit rejects "+5" and "-5".
  if (text.front() < '0' || text.front() > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "8192.0" stops at the '.', so the end check rejects it.
  if (ec != std::errc() || end != text.data() + text.size() || value > MAX_SETTING) return std::nullopt;
  return value;
}

uint64_t default_value() {
  std::optional<uint64_t> domains;
  try {
    domains = count_user_domains ? count_user_domains() : std::nullopt;
  } catch (...) {
    domains.reset();
  }
  // For example, 25000 domains gives 1 + 2 = 3 blocks, which is 12288 MiB; no count gives 1 block,
  // which is 4096 MiB.
  const uint64_t blocks = 1 + domains.value_or(1) / 10000;
  // Saturates instead of wrapping; the caller treats a size beyond what a
  // limit can hold as unlimited.
  if (blocks > UINT64_MAX / INITIAL_DEFAULT) return UINT64_MAX;
  return INITIAL_DEFAULT * blocks;
}

}  // namespace Halyard::Maxmem
