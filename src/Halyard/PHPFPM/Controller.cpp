/*
 * Scans VERSIONS_DIR for version subdirectories that hold an executable regular sbin/php-fpm and
 * returns their names sorted. Through the optional flag it also tells the caller whether some
 * check failed for a reason other than absence.
 */
#include "Halyard/PHPFPM/Controller.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Halyard::PHPFPM::Controller {

std::vector<std::string> get_phpfpm_versions(bool* untestable) {
  std::vector<std::string> out;
  auto untold = [&](int err) {
    // ENOENT and ENOTDIR mean the path is simply absent, which is a real answer; any other errno,
    // such as EACCES, means it could not be tested.
    if (untestable && err != ENOENT && err != ENOTDIR) *untestable = true;
  };
  if (untestable) *untestable = false;
  DIR* d = ::opendir(VERSIONS_DIR.c_str());
  if (!d) {
    untold(errno);
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Skips ".", ".." and hidden entries.
    if (name.empty() || name[0] == '.') continue;
    const std::string fpm = VERSIONS_DIR + "/" + name + "/sbin/php-fpm";
    struct stat st {};
    if (::stat(fpm.c_str(), &st) != 0) {
      untold(errno);
      continue;
    }
    if (S_ISREG(st.st_mode) && ::access(fpm.c_str(), X_OK) == 0) out.push_back(name);
  }
  ::closedir(d);
  // readdir order is unspecified and this sort is byte-wise, so "10" comes before "8".
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace Halyard::PHPFPM::Controller
