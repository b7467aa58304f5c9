/*
 * Looks up a bare program name in a list of directories and keeps each hit in a process-wide map.
 * The map answers later calls before any directory is looked at, whatever list they pass, until
 * _reset_cache empties it.
 */
#include "Halyard/FindBin.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "Halyard/Debug.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/Term/Visible.hpp"

namespace Halyard::FindBin {
namespace {

std::map<std::string, std::string, std::less<>>& memory() {
  static std::map<std::string, std::string, std::less<>> m;
  return m;
}

}  // namespace

std::optional<std::string> findbin(std::string_view program, const std::optional<std::vector<std::string>>& path,
                                   bool* untestable) {
  if (untestable) *untestable = false;
  // Names with a slash, and "." or "..", are rejected before the cache and the directories are
  // consulted, so a candidate is always a plain name inside a listed directory.
  if (program.empty() || program.find('/') != std::string_view::npos || program == "." || program == "..")
    return std::nullopt;
  auto& m = memory();
  // A remembered path is returned even when the caller's directory list does not contain it.
  if (auto it = m.find(program); it != m.end()) return it->second;
  for (const auto& dir : path ? *path : DEFAULT_DIRS) {
    const std::string candidate = dir + "/" + std::string(program);
    struct stat st {};
    // stat follows links, so a link to an executable counts as found.
    if (::stat(candidate.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) {
        Debug::log_warn("Failed to test \"" + Term::visible(candidate) + "\": " + errno_text(errno));
        if (untestable) *untestable = true;
      }
      continue;
    }
    if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      // Only hits are remembered; a name that is not found is searched for again on every call.
      m.emplace(std::string(program), candidate);
      return candidate;
    }
    Debug::log_warn("\"" + Term::visible(candidate) + "\" exists but is not an executable file.");
  }
  return std::nullopt;
}

void _reset_cache() { memory().clear(); }

}  // namespace Halyard::FindBin
