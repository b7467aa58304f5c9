#include "Halyard/Term/Warning.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "Halyard/Term/PendingLine.hpp"
#include "Halyard/Term/Visible.hpp"

namespace Halyard::Term {

void warning(std::string_view text) {
  const int saved_errno = errno;
  PendingLine::finish_before_write(STDERR_FILENO);
  const std::string line = visible_line(text) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  errno = saved_errno;
}

}  // namespace Halyard::Term
