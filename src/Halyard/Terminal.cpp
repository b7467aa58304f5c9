#include "Halyard/Terminal.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <vector>

#include "Halyard/Regex.hpp"

#ifndef HALYARD_RUNTIME_PATH
#define HALYARD_RUNTIME_PATH ""
#endif

namespace Halyard::Terminal {

std::string INFOCMP_PATH = "/usr/bin/infocmp";
std::string RECORDED_RUNTIME_PATH = HALYARD_RUNTIME_PATH;
std::string RUNTIME_DIR_PREFIX = "/usr/local/halyard/3rdparty/";

namespace {

using ColourMap = std::map<std::string, std::optional<int>, std::less<>>;

ColourMap seeded() {
  return {
      {"xterm", 8},           {"xterm-color", 8},     {"putty", 8},
      {"xterm-16color", 16},  {"xterm-256color", 256}, {"xterm-24", 256},
  };
}

ColourMap& colour_cache() {
  static ColourMap cache = seeded();
  return cache;
}

std::optional<bool>& stdin_is_tty() {
  static std::optional<bool> v;
  return v;
}
std::optional<bool>& in_product_runtime() {
  static std::optional<bool> v;
  return v;
}

// A decimal number, or the hexadecimal form ("0x100") that current ncurses
// prints for large counts; capped at INT_MAX.
std::optional<int> parse_count(const std::string& digits) {
  bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(digits.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
  if (end == digits.c_str() || *end != '\0') return std::nullopt;
  if (errno == ERANGE || v > INT_MAX) return INT_MAX;
  return static_cast<int>(v);
}

std::optional<int> from_infocmp(const std::string& term) {
  // A terminal name never holds a slash; refuse to let one steer the
  // database lookup to another file.
  if (term.find('/') != std::string::npos || term.find('\0') != std::string::npos) return std::nullopt;
  std::optional<std::string> text = _run_infocmp(term);
  if (!text) return std::nullopt;
  static const Regex max_colors(R"(max_colors\#(0x[0-9a-f]+|\d+))", Regex::CASELESS);
  auto m = max_colors.search(*text);
  if (!m) return std::nullopt;
  return parse_count(m->group(1));
}

std::optional<int> from_name(std::string_view term) {
  static const Regex number_color("([0-9]+)color");
  auto m = number_color.search(term);
  if (!m) return std::nullopt;
  return parse_count(m->group(1));
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// Moves a new descriptor above 0-2, so that the child's dup2 calls onto
// 0, 1 and 2 can neither overwrite it nor be no-ops that keep close-on-exec
// (possible when the tool was started with a standard descriptor closed).
int above_standard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

}  // namespace

std::optional<std::string> _run_infocmp(const std::string& term) {
  std::vector<std::string> args = {INFOCMP_PATH, "-L", "-1", "--", term};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int devnull = above_standard(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull < 0) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    close_quietly(devnull);
    return std::nullopt;
  }
  fds[0] = above_standard(fds[0]);
  fds[1] = above_standard(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    close_quietly(devnull);
    close_quietly(fds[0]);
    close_quietly(fds[1]);
    return std::nullopt;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    close_quietly(devnull);
    close_quietly(fds[0]);
    close_quietly(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    // Only async-signal-safe calls here. dup2 clears close-on-exec on the
    // targets; every other descriptor of the process is closed by exec.
    if (::dup2(devnull, 0) < 0 || ::dup2(fds[1], 1) < 0 || ::dup2(devnull, 2) < 0) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  close_quietly(devnull);
  close_quietly(fds[1]);

  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close_quietly(fds[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::optional<int> get_max_colors_for_terminal(std::string_view term) {
  if (term.empty()) return std::nullopt;
  ColourMap& cache = colour_cache();
  if (auto it = cache.find(term); it != cache.end()) return it->second;

  std::string name(term);
  std::optional<int> count = from_infocmp(name);
  if (!count) count = from_name(name);
  cache.emplace(std::move(name), count);
  return count;
}

bool it_is_safe_to_colorize() {
  if (!stdin_is_tty()) stdin_is_tty() = ::isatty(0) == 1;
  if (!in_product_runtime())
    in_product_runtime() = !RUNTIME_DIR_PREFIX.empty() && RECORDED_RUNTIME_PATH.starts_with(RUNTIME_DIR_PREFIX);
  return *stdin_is_tty() && *in_product_runtime();
}

void _clear_cache() {
  colour_cache() = seeded();
  stdin_is_tty().reset();
  in_product_runtime().reset();
}

}  // namespace Halyard::Terminal
