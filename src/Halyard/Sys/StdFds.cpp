#include "Halyard/Sys/StdFds.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace Halyard::Sys {

int open_closed_std_descriptors() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() answers the lowest free descriptor: this one, as the lower
    // ones are open by now. Not close-on-exec: children inherit it as their
    // standard descriptor, as they would have inherited the closed one.
    const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got < 0) return errno;
    if (got != fd) {
      ::close(got);
      return EBADF;
    }
  }
  return 0;
}

}  // namespace Halyard::Sys
