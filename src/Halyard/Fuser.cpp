/*
 * Finds which processes hold given files open by scanning the numeric entries of the proc
 * directory and reading each process's descriptor links. check() lists the PIDs, asks
 * proc_has_open_files() about each one, and turns the answers into a map from file to PIDs. A
 * process that vanishes or cannot be inspected during the scan adds nothing.
 */
#include "Halyard/Fuser.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "Halyard/PsParser.hpp"
#include "Halyard/PsParser/ProcFiles.hpp"

namespace Halyard::Fuser {

std::vector<pid_t> running_processes() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir(PsParser::PROC_PATH.c_str());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir))
    if (auto pid = PsParser::ProcFiles::pid_of_entry(e->d_name)) out.push_back(*pid);
  ::closedir(dir);
  return out;
}

std::vector<std::string> proc_has_open_files(pid_t pid, const std::vector<std::string>& files) {
  std::set<std::string> found;
  const std::string fd_dir = PsParser::PROC_PATH + "/" + std::to_string(pid) + "/fd";
  // The descriptor directory is opened as a descriptor so that readlinkat below can resolve each
  // entry relative to it.
  int dfd = ::open(fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return {};
  DIR* dir = ::fdopendir(dfd);
  if (!dir) {
    ::close(dfd);
    return {};
  }
  const std::set<std::string> wanted(files.begin(), files.end());
  char target[4096];
  while (dirent* e = ::readdir(dir)) {
    if (!PsParser::ProcFiles::pid_of_entry(e->d_name)) continue;  // descriptor numbers only
    // readlinkat does not terminate the text, so only the n bytes it reports are used.
    ssize_t n = ::readlinkat(dfd, e->d_name, target, sizeof target);
    if (n <= 0) continue;
    std::string link(target, static_cast<size_t>(n));
    if (wanted.count(link)) found.insert(std::move(link));
  }
  ::closedir(dir);
  return {found.begin(), found.end()};
}

std::map<std::string, std::vector<pid_t>> check(const std::vector<std::string>& files) {
  std::vector<pid_t> pids = running_processes();
  // Comparing decimal text puts 1000 before 200, the order the header promises.
  std::sort(pids.begin(), pids.end(), [](pid_t a, pid_t b) { return std::to_string(a) < std::to_string(b); });
  std::map<std::string, std::vector<pid_t>> out;
  for (pid_t pid : pids)
    for (const auto& file : proc_has_open_files(pid, files)) out[file].push_back(pid);
  return out;
}

}  // namespace Halyard::Fuser
