#include "Halyard/Config/Httpd/BW4.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "Halyard/Exception.hpp"
#include "Halyard/Term/Visible.hpp"
#include "Halyard/Term/Warning.hpp"

namespace Halyard::Config::Httpd::BW4 {
namespace {
std::optional<bool> answer;
}

bool is_bw4() {
  if (answer) return *answer;
  struct stat st {};
  if (::stat(FLAG_FILE.c_str(), &st) == 0) return *(answer = true);
  if (errno == ENOENT || errno == ENOTDIR) return *(answer = false);
  // A flag that cannot be tested (a link loop, a name too long) must not make
  // every web-server restart fail: whatever entry stands at the path counts.
  const int err = errno;
  const bool present = ::lstat(FLAG_FILE.c_str(), &st) == 0;
  Term::warning("The system failed to test \"" + Term::visible(FLAG_FILE) + "\": " + errno_text(err) +
                (present ? "; taking the web-server stack as installed." : "; taking the web-server stack as absent."));
  return *(answer = present);
}

void _reset_cache() { answer.reset(); }

}  // namespace Halyard::Config::Httpd::BW4
