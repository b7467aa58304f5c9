/*
 * Looks up a classic init script by name in INIT_D_DIR, after refusing names that could reach
 * outside it.
 */
#include "Halyard/RestartSrv/Initd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "Halyard/Exception.hpp"

namespace Halyard::RestartSrv::Initd {

int has_service_via_initd(std::string_view name) {
  // An empty name counts as absent, not refused.
  if (name.empty()) return 0;
  if (name == "." || name == ".." || name.size() > 255 || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    throw Exception::create("Validation", {{"value", std::string(name)}, {"reason", "not a single file name"}});
  }
  const std::string path = INIT_D_DIR + "/" + std::string(name);
  struct stat st {};
  // stat follows symlinks, so a link to an executable script also counts.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0 ? 1 : 0;
}

}  // namespace Halyard::RestartSrv::Initd
