#include "Halyard/Unix/PID/Tiny.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>

namespace Halyard::Unix::PID {

std::optional<pid_t> Tiny::get_pid_from_pidfile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  const char* p = buf;
  while (*p == ' ' || *p == '\t') ++p;
  long pid = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    pid = pid * 10 + (*p - '0');
    if (pid > 1L << 30) return std::nullopt;
  }
  if (pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool Tiny::is_running(pid_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::optional<pid_t> Tiny::is_pidfile_running(const std::string& path) const {
  auto pid = get_pid_from_pidfile(path);
  if (pid && is_running(*pid)) return pid;
  return std::nullopt;
}

}  // namespace Halyard::Unix::PID
