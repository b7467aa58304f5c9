/*
 * Reads whole files under /proc and breaks /proc/PID/stat into a short name and numbered fields,
 * with strict decimal parsers for the fields. read_at and read_path hand the descriptor to
 * read_fd, which reads to end of file and closes it on every path. parse_stat leaves string_views
 * into the caller's text, so that text must outlive the Stat. stat_number and start_ticks chain
 * read_path, parse_stat and a parser, so any failed step gives nothing.
 */
#include "Halyard/PsParser/ProcFiles.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "Halyard/PsParser.hpp"

namespace Halyard::PsParser::ProcFiles {
namespace {

bool read_fd(int fd, std::string& out) {
  out.clear();
  // /proc files report size 0: read until end of file.
  size_t used = 0;
  if (out.capacity() < 4096) out.reserve(4096);
  for (;;) {
    // Keeps at least 1024 free bytes before each read by doubling the capacity: with capacity 4096
    // and 3500 bytes used, it reserves 8192.
    if (out.capacity() - used < 1024) out.reserve(out.capacity() * 2);
    // The string is grown to its full capacity so read() can fill its storage directly; the resize
    // after the loop trims it back to the bytes actually read.
    out.resize(out.capacity());
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    // A failed read throws away any partial text, so the caller never sees half a file.
    if (n < 0) {
      out.clear();
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  ::close(fd);
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool read_at(int dirfd, const char* rel, std::string& out) {
  int fd = ::openat(dirfd, rel, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    out.clear();
    return false;
  }
  return read_fd(fd, out);
}

bool read_path(const std::string& path, std::string& out) { return read_at(AT_FDCWD, path.c_str(), out); }

bool parse_stat(std::string_view text, Stat& out) {
  out = Stat{};
  // The last ")" is used because the short name may contain ")": in "7 (a) b) S 1" the short name
  // is "a) b" and the fields start at "S".
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view head = text.substr(0, close);
  std::string_view rest = text.substr(close + 1);
  // Short name: the head without the leading PID, blanks and "(".
  size_t i = 0;
  while (i < head.size() && head[i] >= '0' && head[i] <= '9') ++i;
  while (i < head.size() && is_space(head[i])) ++i;
  if (i < head.size() && head[i] == '(') ++i;
  out.short_name = head.substr(i);
  size_t p = 0;
  // Stops after fields.size() (24) fields; later ones are dropped and count tells how many were
  // stored.
  while (p < rest.size() && out.count < out.fields.size()) {
    while (p < rest.size() && is_space(rest[p])) ++p;
    if (p >= rest.size()) break;
    size_t start = p;
    while (p < rest.size() && !is_space(rest[p])) ++p;
    out.fields[out.count++] = rest.substr(start, p - start);
  }
  return out.count > 0;
}

std::optional<long long> to_number(std::string_view field) {
  if (field.empty()) return std::nullopt;
  long long v = 0;
  const char* b = field.data();
  const char* e = b + field.size();
  // from_chars on a signed type accepts a leading '-', so "-3" gives -3 but a lone "-" fails; end
  // != e rejects trailing text such as "12x".
  auto [end, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || end != e) return std::nullopt;
  return v;
}

std::optional<pid_t> to_pid(std::string_view field) {
  // The digit check rejects signs and blanks first; from_chars then fails with result_out_of_range
  // when the digits do not fit in pid_t.
  if (field.empty() || field.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  pid_t v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return v;
}

std::optional<long long> stat_number(pid_t pid, size_t index) {
  std::string text;
  Stat s;
  if (!read_path(PROC_PATH + "/" + std::to_string(pid) + "/stat", text) || !parse_stat(text, s)) return std::nullopt;
  return to_number(s.field(index));
}

std::optional<unsigned long long> start_ticks(pid_t pid) {
  std::string text;
  Stat s;
  if (!read_path(PROC_PATH + "/" + std::to_string(pid) + "/stat", text) || !parse_stat(text, s)) return std::nullopt;
  // Clock ticks since boot: plain decimal digits, no sign.
  const std::string_view f = s.field(PROC_STAT_STARTTIME);
  // Only plain digits are accepted, so a signed or empty field gives nothing.
  if (f.empty() || f.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  if (ec != std::errc() || end != f.data() + f.size()) return std::nullopt;
  return v;
}

std::optional<pid_t> pid_of_entry(const char* name) {
  pid_t v = 0;
  const char* p = name;
  if (!*p) return std::nullopt;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    // The check comes before the multiply: once v passes 100000000 the name is rejected, so v*10+9
    // never goes above 1000000009, which still fits in a 32-bit pid_t.
    if (v > 100000000) return std::nullopt;  // far beyond pid_max
    v = v * 10 + (*p - '0');
  }
  return v;
}

}  // namespace Halyard::PsParser::ProcFiles
