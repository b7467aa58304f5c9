/*
 * Writes a one-line warning to standard error after ending any progress line open on the same
 * file, and leaves errno as it was.
 */
#include "Halyard/Term/Warning.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "Halyard/Sys/UserOutput.hpp"
#include "Halyard/Term/PendingLine.hpp"
#include "Halyard/Term/Visible.hpp"

namespace Halyard::Term {

void warning(std::string_view text) {
  const int saved_errno = errno;
  PendingLine::finish_before_write(STDERR_FILENO);
  Sys::UserOutput::write(STDERR_FILENO, visible_line(text) + "\n");
  errno = saved_errno;
}

}  // namespace Halyard::Term
