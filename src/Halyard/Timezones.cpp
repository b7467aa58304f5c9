#include "Halyard/Timezones.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "Halyard/Regex.hpp"

namespace Halyard::Timezones {

std::string calculate_TZ_env() {
  std::string zone = DEFAULT_ZONE;
  struct stat st {};
  if (::lstat(LOCALTIME_FILE.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(LOCALTIME_FILE.c_str(), resolved)) {
      static const Regex zoneinfo("^.*/usr/share/zoneinfo/(?:Etc/)?");
      std::string z = zoneinfo.replace(resolved, "");
      if (!z.empty() && z != resolved) zone = z;
    }
  }
  static const Regex posix("^posix/");
  return posix.replace(zone, "");
}

}  // namespace Halyard::Timezones
