#include "Halyard/SafeDir/MK.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "Halyard/Sys/Fd.hpp"

namespace Halyard::SafeDir::MK {
namespace {

// Makes one component below `parent` and fixes its mode; answers the open
// directory, or an empty handle with errno set.
Sys::UniqueFd make_component(int parent, const std::string& name, mode_t mode) {
  bool created = false;
  if (::mkdirat(parent, name.c_str(), mode) == 0) created = true;
  else if (errno != EEXIST) return {};
  // Existing components are taken as the system has them (a link there is
  // the administrator's choice); one we have just made must still be ours.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (created ? O_NOFOLLOW : 0);
  Sys::UniqueFd fd(::openat(parent, name.c_str(), flags));
  if (!fd) {
    if (errno == ELOOP) errno = ENOTDIR;
    return {};
  }
  if (created && ::fchmod(fd.get(), mode & 07777) != 0) return {};
  return fd;
}

}  // namespace

bool safemkdir(const std::string& dir, mode_t mode) {
  if (dir.empty()) {
    errno = ENOENT;
    return false;
  }
  std::vector<std::string> parts;
  for (size_t pos = 0; pos <= dir.size();) {
    size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    std::string part = dir.substr(pos, slash - pos);
    if (!part.empty() && part != ".") parts.push_back(part);
    pos = slash + 1;
  }
  Sys::UniqueFd current(::open(dir[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return false;
  for (const std::string& part : parts) {
    Sys::UniqueFd next = make_component(current.get(), part, mode);
    if (!next) return false;
    current = std::move(next);
  }
  return true;
}

}  // namespace Halyard::SafeDir::MK
