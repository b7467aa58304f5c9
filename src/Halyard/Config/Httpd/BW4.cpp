#include "Halyard/Config/Httpd/BW4.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "Halyard/Exception.hpp"

namespace Halyard::Config::Httpd::BW4 {
namespace {
std::optional<bool> answer;
}

bool is_bw4() {
  if (answer) return *answer;
  struct stat st {};
  if (::stat(FLAG_FILE.c_str(), &st) == 0) return *(answer = true);
  if (errno != ENOENT && errno != ENOTDIR)
    throw Exception::create("IO", {{"error", "The system failed to test \"" + FLAG_FILE + "\": " + errno_text(errno)}});
  return *(answer = false);
}

void _reset_cache() { answer.reset(); }

}  // namespace Halyard::Config::Httpd::BW4
