#include "Halyard/Logger/Files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Halyard::LogFiles {

int open_append_private(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
  // Create exclusively first so that we know whether the mode is ours to set;
  // another writer may create or remove the file between the two calls, so
  // try a few times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);  // the creation mask may have taken bits away
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = ::open(path.c_str(), kFlags);
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  return -1;
}

bool write_all(int fd, std::string_view data) {
  if (fd < 0) return false;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace Halyard::LogFiles
