#include "Halyard/Proc/CGroup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Halyard/Proc/PidNumber.hpp"
#include "Halyard/Sys/Fd.hpp"

namespace Halyard::Proc::CGroup {
namespace {

// An absolute path without empty, "." or ".." steps: the group's text comes
// from systemctl and must not lead out of the hierarchy.
bool clean_group(const std::string& g) {
  if (g.empty() || g.front() != '/' || g.find('\0') != std::string::npos) return false;
  size_t start = 1;
  while (start < g.size()) {
    size_t end = g.find('/', start);
    if (end == std::string::npos) end = g.size();
    const std::string step = g.substr(start, end - start);
    if (step.empty() || step == "." || step == "..") return false;
    start = end + 1;
  }
  return true;
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Appends the PIDs of one group's cgroup.procs; false when it cannot be read.
bool read_procs(const std::string& dir, std::vector<pid_t>& out) {
  Sys::UniqueFd fd(::open((dir + "/cgroup.procs").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return errno == ENOENT && !is_dir(dir);  // removed meanwhile: empty
  std::string text;
  char buf[4096];
  while (text.size() < MAX_PROCS_BYTES) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    // A process of another PID namespace reads as 0: there is a process, but
    // it cannot be named, so the group's processes are not known.
    const auto line = std::string_view(text).substr(start, nl - start);
    start = nl + 1;
    if (line.empty()) continue;
    auto pid = parse_pid(line);
    if (!pid) return false;
    out.push_back(*pid);
  }
  return true;
}

}  // namespace

std::optional<std::vector<pid_t>> processes(const std::string& group) {
  std::vector<pid_t> pids;
  if (group.empty()) return pids;
  if (!clean_group(group)) return std::nullopt;
  std::string top;
  for (const auto& root : ROOTS) {
    if (is_dir(root + group)) {
      top = root + group;
      break;
    }
  }
  if (top.empty()) return pids;
  // Breadth first through the sub-groups (a unit may delegate its own).
  std::vector<std::string> queue{top};
  for (size_t i = 0; i < queue.size(); ++i) {
    if (!read_procs(queue[i], pids)) return std::nullopt;
    DIR* d = ::opendir(queue[i].c_str());
    if (!d) {
      if (errno == ENOENT) continue;
      return std::nullopt;
    }
    while (struct dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || e->d_type != DT_DIR) continue;
      if (queue.size() >= MAX_GROUPS) break;
      queue.push_back(queue[i] + "/" + name);
    }
    ::closedir(d);
  }
  return pids;
}

std::optional<std::string> tracked_group(std::string_view text) {
  std::optional<std::string> unified;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // ID:CONTROLLERS:PATH; the path may itself hold colons.
    const size_t a = line.find(':');
    if (a == std::string_view::npos) continue;
    const size_t b = line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
    const std::string path(line.substr(b + 1));
    if (controllers == "name=systemd") return path;
    if (id == "0" && controllers.empty()) unified = path;
  }
  return unified;
}

std::optional<bool> holds(const std::string& group, pid_t pid) {
  // The root group holds every process: it tells nothing.
  if (group.empty() || group == "/" || !clean_group(group) || pid <= 0) return std::nullopt;
  const std::string path = PROC_ROOT + "/" + std::to_string(pid) + "/cgroup";
  Sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while (text.size() < MAX_PROCS_BYTES && (n = ::read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  if (n < 0) return std::nullopt;
  const auto in = tracked_group(text);
  if (!in || in->empty() || (*in)[0] != '/') return std::nullopt;
  return *in == group || (in->size() > group.size() && in->compare(0, group.size(), group) == 0 && (*in)[group.size()] == '/');
}

}  // namespace Halyard::Proc::CGroup
