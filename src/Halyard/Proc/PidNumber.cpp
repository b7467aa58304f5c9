#include "Halyard/Proc/PidNumber.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

namespace Halyard::Proc {
namespace {

// Digits only, converted into pid_t itself: an overflow is an error of the
// conversion, never a wrapped value.
std::optional<pid_t> digits_to_pid(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  pid_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

pid_t pid_max() {
  int fd = ::open(PID_MAX_PATH.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return PID_MAX_LIMIT;
  char buf[32];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return PID_MAX_LIMIT;
  std::string_view text(buf, static_cast<size_t>(n));
  if (text.back() == '\n') text.remove_suffix(1);
  auto v = digits_to_pid(text);
  // A limit of 2 or less would leave no valid PID at all: treat as unreadable.
  if (!v || *v <= 2) return PID_MAX_LIMIT;
  return *v;
}

std::optional<pid_t> parse_pid(std::string_view text) {
  auto v = digits_to_pid(text);
  if (!v || *v < 2 || *v >= pid_max()) return std::nullopt;
  return v;
}

std::optional<pid_t> parse_pidfile_text(std::string_view content) {
  if (auto nl = content.find('\n'); nl != std::string_view::npos) content = content.substr(0, nl);
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  return parse_pid(content);
}

}  // namespace Halyard::Proc
