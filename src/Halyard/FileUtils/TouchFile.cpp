/*
 * Creates or refreshes a marker file through one descriptor: it opens without following a link,
 * refuses anything but a regular file, and then sets both times to now with futimens(nullptr).
 */
#include "Halyard/FileUtils/TouchFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Halyard/Sys/Fd.hpp"

namespace Halyard::FileUtils::TouchFile {

bool touchfile(const std::string& path) {
  if (path.empty()) return false;
  Sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::futimens(fd.get(), nullptr) == 0;
}

}  // namespace Halyard::FileUtils::TouchFile
