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
  // A flag that cannot be tested (a link loop, a name too long) is no proof
  // of absence: "absent" would count the web server as not installed and
  // stop it as disabled. A warning, and the stack counts as installed.
  const int err = errno;
  Term::warning("The system failed to test \"" + Term::visible(FLAG_FILE) + "\": " + errno_text(err) +
                "; taking the web-server stack as installed.");
  return *(answer = true);
}

void _reset_cache() { answer.reset(); }

}  // namespace Halyard::Config::Httpd::BW4
