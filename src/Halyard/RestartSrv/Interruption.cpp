#include "Halyard/RestartSrv/Interruption.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "Halyard/Logger.hpp"
#include "Halyard/RestartSrv/RunRecord.hpp"
#include "Halyard/Term/Visible.hpp"
#include "Halyard/Time/Local.hpp"

namespace Halyard::RestartSrv::Interruption {
namespace {

// What each phase leaves behind, after "during the restart ..., ".
constexpr const char* kPhaseWords[] = {
    "",
    "while its restart command ran: the service may be left stopped",
    // The stop's own outcome is unknown: a daemon that ignores TERM may
    // still run, and systemd may go on to end it after the run has ended.
    "while the service was being stopped: the stop was cut short, and the service may be left stopped",
    "after the stop and before the start: the service is left stopped",
    "after a stop that did not prove the service down and before the start: the service may be left stopped",
    "while the service was being started again: that start was abandoned, and the service may be left stopped",
};

// Prepared while the restart goes on; the handler reads them only while
// g_open is set, and they change only while it is not.
constexpr size_t kTextMax = 1024;
struct Text {
  char data[kTextMax];
  size_t length = 0;
  void set(std::string_view s) noexcept {
    length = s.size() < kTextMax ? s.size() : kTextMax;
    std::memcpy(data, s.data(), length);
  }
};
Text g_lead;    // "error [PROGRAM] The run \"PROGRAM\" was ended by "
Text g_middle;  // " during the restart (service \"SERVICE\", action \"restart\"), "
Text g_offset;  // "+0100"
long g_offset_seconds = 0;
char g_log_path[4096];
char g_suspension[4096];
// What the restart wrote there; the suspension in force before, to put
// back, and the temporary file that puts it back by rename (a dot name: no
// reader takes it for a suspension).
Text g_written;
Text g_previous;
char g_restore_temporary[4096];
std::string g_service;

volatile sig_atomic_t g_open = 0;
volatile sig_atomic_t g_phase = 0;
volatile sig_atomic_t g_has_suspension = 0;
volatile sig_atomic_t g_kept_suspension = 0;
dev_t g_suspension_dev = 0;
ino_t g_suspension_ino = 0;

constexpr const char* kKeptWords = "; the monitor suspension in force before the restart is left in place";
constexpr const char* kPutBackWords = "; the monitor suspension in force before the restart is put back as it was";

// Builds the handler's line piece by piece; what does not fit is left out.
struct Line {
  char data[4 * kTextMax];
  size_t length = 0;
  void add(const char* s, size_t n) noexcept {
    if (n > sizeof data - length) n = sizeof data - length;
    std::memcpy(data + length, s, n);
    length += n;
  }
  void add(const char* s) noexcept { add(s, std::strlen(s)); }
  void add(const Text& t) noexcept { add(t.data, t.length); }
};

const char* signal_name(int sig) noexcept {
  if (sig == SIGTERM) return "SIGTERM";
  if (sig == SIGINT) return "SIGINT";
  return "a signal";
}

void copy_path(char (&to)[4096], const std::string& from) noexcept {
  const size_t n = from.size() < sizeof to - 1 ? from.size() : sizeof to - 1;
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

// Async-signal-safe: whether the suspension file holds what the restart
// wrote; an administrator may have written over it in place.
bool still_as_written() noexcept {
  const int fd = ::open(g_suspension, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  char now[kTextMax + 1];
  size_t got = 0;
  ssize_t n;
  while (got < sizeof now && (n = ::read(fd, now + got, sizeof now - got)) > 0) got += static_cast<size_t>(n);
  ::close(fd);
  return got == g_written.length && std::memcmp(now, g_written.data, got) == 0;
}

// Async-signal-safe: replaces the restart's suspension file with the content
// of the one in force before, by a temporary file and rename, as every
// suspension file is replaced. The temporary is made anew (O_EXCL), so that
// nothing planted at its name is followed.
bool put_back_previous() noexcept {
  const int fd = ::open(g_restore_temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, g_previous.data, g_previous.length) == static_cast<ssize_t>(g_previous.length);
  if (::close(fd) == 0 && written && ::rename(g_restore_temporary, g_suspension) == 0) return true;
  ::unlink(g_restore_temporary);
  return false;
}

void rearm_record() {
  try {
    RunRecord::arm();
  } catch (...) {
    // The record a TERM writes stays the one prepared before.
  }
}

}  // namespace

Window::Window(const std::string& service) {
  g_open = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_phase = static_cast<int>(Phase::None);
  g_has_suspension = 0;
  g_kept_suspension = 0;
  g_service = Term::visible_line(service);
  const std::string program = Term::visible_line(Logger::find_progname());
  g_lead.set("error [" + program + "] The run \"" + program + "\" was ended by ");
  g_middle.set(" during the restart (service \"" + g_service + "\", action \"restart\"), ");
  g_offset.set(Time::Local::get_server_offset_as_offset_string());
  g_offset_seconds = Time::Local::get_server_offset_in_seconds();
  copy_path(g_log_path, Logger::STD_LOG_FILE);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_open = 1;
}

Window::~Window() {
  g_open = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_phase = static_cast<int>(Phase::None);
  g_has_suspension = 0;
  g_kept_suspension = 0;
  rearm_record();
}

void set_phase(Phase phase) {
  if (!g_open) return;
  g_phase = static_cast<int>(phase);
  rearm_record();
}

Phase phase() { return g_open ? static_cast<Phase>(g_phase) : Phase::None; }

void suspension(const std::string& path, const Chkservd::Tiny::Suspension& what) {
  if (!g_open) return;
  g_has_suspension = 0;
  g_kept_suspension = 0;
  if (!what.written) {
    g_kept_suspension = what.in_force_before ? 1 : 0;
    rearm_record();
    return;
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  copy_path(g_suspension, path);
  g_suspension_dev = what.dev;
  g_suspension_ino = what.ino;
  g_written.set(std::to_string(what.end));
  g_previous.set(what.previous);
  const size_t slash = path.rfind('/');
  copy_path(g_restore_temporary, path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".restore-" +
                                     std::to_string(::getpid()));
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_has_suspension = 1;
  rearm_record();
}

std::optional<std::string> record_message(int sig) {
  const Phase now = phase();
  if (now == Phase::None) return std::nullopt;
  std::string text = std::string("The run was ended by ") + signal_name(sig) + " during the restart of \"" +
                     g_service + "\", " + kPhaseWords[static_cast<int>(now)];
  if (g_has_suspension && g_previous.length > 0)
    text += kPutBackWords;
  else if (g_has_suspension)
    text += "; the monitor suspension written for the restart is lifted, so that the service monitor can bring "
            "the service back";
  else if (g_kept_suspension)
    text += kKeptWords;
  return text + ".";
}

void interrupted(int sig) noexcept {
  if (!g_open) return;
  const int now = g_phase;
  if (now <= static_cast<int>(Phase::None) || now > static_cast<int>(Phase::Starting)) return;
  const int saved_errno = errno;
  const char* lift = g_kept_suspension ? kKeptWords : "";
  if (g_has_suspension) {
    // Only the very file the restart wrote: one written since (by the
    // administrator, or by another run) is theirs.
    struct stat st {};
    if (::lstat(g_suspension, &st) != 0)
      lift = errno == ENOENT ? "; the monitor suspension written for the restart was lifted"
                             : "; the monitor suspension written for the restart could not be lifted";
    else if (st.st_dev != g_suspension_dev || st.st_ino != g_suspension_ino || !still_as_written())
      lift = "; the monitor suspension written for the restart had been replaced, and the new one is left in place";
    else if (g_previous.length > 0)
      lift = put_back_previous() ? kPutBackWords
                                 : "; the monitor suspension in force before the restart could not be put back";
    else
      lift = ::unlink(g_suspension) == 0 || errno == ENOENT
                 ? "; the monitor suspension written for the restart was lifted"
                 : "; the monitor suspension written for the restart could not be lifted";
  }
  Line line;
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  char stamp[Time::Local::STAMP_MAX];
  const size_t stamp_length =
      Time::Local::format_timestamp(stamp, ts.tv_sec, g_offset_seconds, std::string_view(g_offset.data, g_offset.length));
  line.add("[");
  line.add(stamp, stamp_length);
  line.add("] ");
  line.add(g_lead);
  line.add(signal_name(sig));
  line.add(g_middle);
  line.add(kPhaseWords[now]);
  line.add(lift);
  line.add(".\n");
  // The log is opened here rather than kept open: a restart that is not
  // interrupted leaves no trace of this in it. One write on an appending
  // descriptor keeps the line whole beside other writers.
  const int fd = ::open(g_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)!::write(fd, line.data, line.length);
    ::close(fd);
  }
  errno = saved_errno;
}

}  // namespace Halyard::RestartSrv::Interruption
