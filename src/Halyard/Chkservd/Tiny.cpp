#include "Halyard/Chkservd/Tiny.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "Halyard/Exception.hpp"
#include "Halyard/FileUtils/Read.hpp"
#include "Halyard/Logger.hpp"
#include "Halyard/SafeDir/MK.hpp"
#include "Halyard/Term/Warning.hpp"

namespace Halyard::Chkservd::Tiny {

std::string suspension_file(std::string_view service) {
  if (service.find('/') != std::string_view::npos || service.find('\0') != std::string_view::npos)
    throw Exception::create_raw("Generic", "A service name for a monitor suspension may not contain a slash.");
  return service_suspend_dir + "/" + std::string(service);
}

namespace {

// Anyone who can write the monitor's directory can plant a FIFO or a device
// there: it must neither hold the run up nor be read as a number.
std::optional<std::string> read_small_file(const std::string& path) {
  auto r = FileUtils::read_regular_file_head(path, 4096);
  if (r.status != FileUtils::ReadResult::Ok) return std::nullopt;
  return std::move(r.content);
}

// The leading integer of a text, as the monitor reads it; nullopt when there
// is none. A number too large for the type is no end time at all: clamped,
// it would suspend the service for ever.
std::optional<long long> leading_number(const std::string& text) {
  const char* s = text.c_str();
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s, &end, 10);
  if (end == s || errno == ERANGE) return std::nullopt;
  return v;
}

bool ensure_dir(std::string* problem) {
  struct stat st {};
  if (::lstat(service_suspend_dir.c_str(), &st) == 0) return true;
  // The monitor's own directory may not exist yet either: make the parents too.
  if (!SafeDir::MK::safemkdir(service_suspend_dir, 0700)) {
    int err = errno;
    const std::string what = "failed to create the directory \"" + service_suspend_dir + "\": " + errno_text(err);
    Term::warning("warning: " + what);
    if (problem) *problem = what;
    return false;
  }
  return true;
}

}  // namespace

bool write_end(std::string_view service, long long end, struct stat* written, std::string* problem) {
  if (!ensure_dir(problem)) return false;
  const std::string path = suspension_file(service);
  const std::string text = std::to_string(end);

  // Dot names are not suspension files, so readers never take the temporary for one.
  std::string tmp = service_suspend_dir + "/." + std::string(service) + ".tmp-XXXXXX";
  // mkstemp refuses to reuse an existing name, so a planted link is never followed.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  auto fail = [&](int err) {
    const std::string what = "The system failed to write the monitor suspension file \"" + path + "\": " + errno_text(err);
    if (problem) {
      *problem = what;
      Logger::default_logger().logger({.message = what, .level = "warn", .output = 0});
    } else {
      Logger::default_logger().warn(what);
    }
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  };
  if (fd < 0) return fail(errno);
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return fail(errno ? errno : EIO);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (::close(fd) != 0) {
    fd = -1;
    return fail(errno);
  }
  fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  if (written) *written = st;
  return true;
}

Suspension suspend(std::string_view service, long delay, time_t now) {
  if (delay == 0) delay = DEFAULT_SUSPEND_DELAY;
  if (delay > MAX_SUSPEND_DELAY) delay = MAX_SUSPEND_DELAY;
  if (now == 0) now = ::time(nullptr);
  const long long end = static_cast<long long>(now) + delay;
  Suspension out;
  const std::string path = suspension_file(service);
  if (auto content = read_small_file(path)) {
    const auto before = leading_number(*content);
    out.in_force_before = before && *before > static_cast<long long>(now);
    if (out.in_force_before && *before >= end) {
      out.suspended = true;
      return out;
    }
    if (out.in_force_before) out.previous = std::move(*content);
  }
  struct stat st {};
  if (!write_end(service, end, &st, &out.problem)) {
    out.previous.clear();
    return out;
  }
  out.suspended = out.written = true;
  out.end = end;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  return out;
}

bool suspend_service(std::string_view service, long delay, time_t now) {
  return suspend(service, delay, now).suspended;
}

int resume_service(std::string_view service) {
  const std::string path = suspension_file(service);
  return ::unlink(path.c_str()) == 0 ? 1 : 0;
}

bool is_service_suspended(const std::optional<Suspensions>& suspensions, std::string_view service) {
  if (!suspensions || service.empty()) return false;
  const std::string path = suspension_file(service);
  std::optional<long long> end;
  auto it = suspensions->find(std::string(service));
  if (it != suspensions->end() && it->second) {
    auto v = leading_number(*it->second);
    if (v && *v != 0) end = v;
  }
  if (!end) {
    auto content = read_small_file(path);
    if (content) end = leading_number(*content);
  }
  if (!end) return false;
  return static_cast<long long>(::time(nullptr)) < *end;
}

std::optional<Suspensions> load_service_suspensions() {
  DIR* d = ::opendir(service_suspend_dir.c_str());
  if (!d) return std::nullopt;
  Suspensions out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    out[name] = read_small_file(service_suspend_dir + "/" + name);
  }
  ::closedir(d);
  if (out.empty()) return std::nullopt;
  return out;
}

namespace Suspended {
int is_suspended() {
  struct stat st {};
  return ::lstat(suspend_file.c_str(), &st) == 0 ? 1 : 0;
}
}  // namespace Suspended

}  // namespace Halyard::Chkservd::Tiny
