#include "Halyard/CloseFDs.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace Halyard::CloseFDs {
namespace {

// Closes [first, last] one by one; used only where close_range(2) is missing.
void close_each(unsigned first, unsigned last, const std::vector<int>& open_fds) {
  for (int fd : open_fds)
    if (fd >= 0 && static_cast<unsigned>(fd) >= first && static_cast<unsigned>(fd) <= last) ::close(fd);
}

// The descriptors that are open now, from /proc; when /proc is not there,
// every number up to the descriptor limit.
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long n = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && n != own) fds.push_back(static_cast<int>(n));
    }
    ::closedir(d);
    return fds;
  }
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd) fds.push_back(fd);
  return fds;
}

void close_span(unsigned first, unsigned last, std::vector<int>& fallback, bool& have_fallback) {
  if (first > last) return;
  if (!have_fallback && ::close_range(first, last, 0) == 0) return;
  // close_range(2) arrived with Linux 5.9; older kernels answer ENOSYS.
  if (!have_fallback) {
    fallback = open_descriptors();
    have_fallback = true;
  }
  close_each(first, last, fallback);
}

}  // namespace

void fast_closefds(const std::vector<int>& keep) {
  std::vector<unsigned> kept;
  for (int fd : keep)
    if (fd > 2) kept.push_back(static_cast<unsigned>(fd));
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());

  std::vector<int> fallback;
  bool have_fallback = false;
  unsigned next = 3;
  for (unsigned fd : kept) {
    if (fd > next) close_span(next, fd - 1, fallback, have_fallback);
    next = fd + 1;
  }
  close_span(next, ~0U, fallback, have_fallback);
}

}  // namespace Halyard::CloseFDs
