#include "Halyard/RestartSrv/Startup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Halyard/CloseFDs.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/ForkAsync.hpp"
#include "Halyard/ForkSync.hpp"
#include "Halyard/Global.hpp"
#include "Halyard/Inherited.hpp"
#include "Halyard/Logger.hpp"
#include "Halyard/RestartSrv/Systemd.hpp"
#include "Halyard/SafeDir/MK.hpp"
#include "Halyard/Services/Log.hpp"
#include "Halyard/Sys/Setsid.hpp"
#include "Halyard/Validate/FilesystemNodeName.hpp"

namespace Halyard::RestartSrv {

std::function<std::optional<std::map<std::string, std::string>>(const std::string&)> STARTUP_SYSTEMD_CHECK =
    [](const std::string& service) {
      return Systemd::has_service_via_systemd(service);
    };

namespace {

void warn(const std::string& message) {
  try {
    // The shared logger: made on first need and kept for the run.
    Logger::get()->warn(message);
  } catch (...) {
    // A start must not fail because its diagnostics could not be written.
  }
}

class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

bool executable_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<char*> c_argv(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

void flush_stdio() {
  std::fflush(nullptr);
}

// In a child about to exec: signals the tool blocked or ignored (SIGPIPE
// while it feeds a child, for instance) would stay so across the exec and
// change how the daemon behaves, so every signal goes back to its default.
void reset_signals() {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_IGN) ::signal(sig, SIG_DFL);
  }
}

// In a child about to exec: standard input from /dev/null, standard output
// and error to `out_fd`. Both sources are first moved above 2, so that none
// of them is overwritten by another's dup2 when the tool itself runs with a
// standard descriptor closed. Answers 0 or the errno of the failed step.
int redirect_stdio(int out_fd) {
  const int out = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
  if (out < 0) return errno;
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return errno;
  const int in = ::fcntl(null, F_DUPFD_CLOEXEC, 3);
  if (in < 0) return errno;
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) return errno;
  ::close(in);
  ::close(out);
  if (null > 2) ::close(null);
  return 0;
}

// execvp without its fallback of handing a file without "#!" to /bin/sh.
// Answers the errno that describes the failure best.
int exec_searching_path(std::vector<std::string> argv) {
  const std::string program = argv.at(0);
  std::vector<char*> args = c_argv(argv);
  if (program.empty()) return ENOENT;
  if (program.find('/') != std::string::npos) {
    ::execv(program.c_str(), args.data());
    return errno;
  }
  const char* env_path = std::getenv("PATH");
  const std::string search = env_path && *env_path ? env_path : DEFAULT_EXEC_PATH;
  int result = ENOENT;
  size_t pos = 0;
  for (;;) {
    size_t colon = search.find(':', pos);
    std::string dir = search.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    ::execv(candidate.c_str(), args.data());
    switch (errno) {
      case EACCES:
        // Remembered: a later directory may still hold a usable program.
        result = EACCES;
        break;
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        return errno;
    }
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  return result;
}

void write_text(int fd, const std::string& text) { (void)Sys::write_all(fd, text); }

// Detaches a child into its own session and waits for it (see
// full_daemonize). Answers 0 in the detached child. A failure in one of the
// intermediate processes must not unwind into the caller's code there: it is
// written to `report_fd` and ends that process.
pid_t detach_and_wait(int report_fd) {
  const pid_t me = ::getpid();
  try {
    return Sys::Setsid::full_daemonize({.keep_parent = true});
  } catch (const Exception& e) {
    if (::getpid() == me) throw;
    write_text(report_fd, e.get_string() + "\n");
    const auto err = e.get("errno");
    ::_exit(err && err->is_number_integer() && *err > 0 && *err < 256 ? err->get<int>() : 1);
  } catch (const std::exception& e) {
    if (::getpid() == me) throw;
    write_text(report_fd, std::string(e.what()) + "\n");
    ::_exit(1);
  }
}

[[noreturn]] void exec_into_log(const std::string& path, int log_fd, const std::vector<std::string>& args) {
  if (const int err = redirect_stdio(log_fd)) {
    write_text(log_fd, "Failed to prepare the standard descriptors for \"" + path + "\": " + errno_text(err) + "\n");
    ::_exit(err);
  }
  CloseFDs::fast_closefds();
  reset_signals();
  // The caller's OOM score and execution-domain flags must not follow the
  // daemon; a failure is written into the start-up log and the start goes on.
  Inherited::reset_in_child(2);
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs = c_argv(argv);
  ::execv(path.c_str(), cargs.data());
  const int err = errno;
  write_text(2, "Failed to execute \"" + path + "\": " + errno_text(err) + "\n");
  ::_exit(err);
}

// The daemon's side of _start_as_daemon. Its exec failure travels to the
// helper as one byte on `report_fd`, which the exec closes on success.
[[noreturn]] void daemon_main(const std::string& path, int log_fd, const std::vector<std::string>& args, int report_fd) {
  int err = 0;
  const int report = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
  if (report < 0) ::_exit(errno);
  // Its own session: a daemon must not get the terminal's hang-up or
  // interrupt meant for the tool.
  ::setsid();
  err = redirect_stdio(log_fd);
  if (err == 0) {
    CloseFDs::fast_closefds({report});
    reset_signals();
    Inherited::reset_in_child(2);
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs = c_argv(argv);
    ::execv(path.c_str(), cargs.data());
    err = errno;
  }
  const unsigned char byte = static_cast<unsigned char>(err > 0 && err < 256 ? err : EIO);
  (void)!::write(report, &byte, 1);
  ::_exit(byte);
}

}  // namespace

std::optional<pid_t> logged_startup(const std::string& service, bool wipe, const std::vector<std::string>& command,
                                    const LoggedStartupOptions& options) {
  ErrnoKeeper keep_errno;
  if (command.empty() || command[0].empty()) throw Exception::create("MissingParameter", {{"name", "command"}});
  _mkdir_or_log_failure(Services::Log::STARTUP_LOG_DIR);
  const std::string& program = command[0];
  const std::vector<std::string> args(command.begin() + 1, command.end());

  // Started by systemd as a unit's command: the daemon must be the unit's
  // main process, so this process becomes it. The parent is tested first:
  // it is free, and the unit check asks systemd.
  if (::getppid() == 1 && STARTUP_SYSTEMD_CHECK(service)) {
    flush_stdio();
    reset_signals();
    const int err = exec_searching_path(command);
    throw Exception::create("IO::ExecError", {{"path", program}, {"error", errno_text(err)}, {"errno", err}});
  }

  Sys::UniqueFd log;
  try {
    log = _open_startup_log(service, wipe ? StartupLogMode::TRUNCATE : StartupLogMode::APPEND);
  } catch (const std::exception& e) {
    warn("The start-up log of \"" + service + "\" is not usable; the output of \"" + program +
         "\" is discarded: " + Exception::get_string(e));
  }
  if (!log) {
    log.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!log) {
      const int err = errno;
      throw Exception::create("IO::FileOpenError",
                              {{"path", "/dev/null"}, {"mode", "write"}, {"error", errno_text(err)}, {"errno", err}});
    }
  }
  std::optional<pid_t> pid =
      options.wait ? _start_capture_and_wait(program, log.get(), args) : _start_as_daemon(program, log.get(), args);
  log.reset();
  return pid;
}

std::optional<pid_t> _start_capture_and_wait(const std::string& path, int log_fd,
                                             const std::vector<std::string>& args) {
  if (!executable_regular_file(path)) {
    Global::last_child_status() = 2 << 8;
    return std::nullopt;
  }
  const pid_t pid = detach_and_wait(log_fd);
  if (pid == 0) exec_into_log(path, log_fd, args);
  return pid;
}

pid_t _start_as_daemon(const std::string& path, int log_fd, const std::vector<std::string>& args) {
  // The helper forks the daemon and exits, so the daemon is not left as a
  // child (or zombie) of the tool.
  ForkSync helper = ForkSync::new_quiet([&]() -> nlohmann::json {
    Sys::Pipe pipe = Sys::make_pipe();
    const int read_end = pipe.read.get(), write_end = pipe.write.get();
    const pid_t daemon = ForkAsync::do_in_child_quiet([&] {
      ::close(read_end);
      daemon_main(path, log_fd, args, write_end);
    });
    pipe.write.reset();
    unsigned char byte = 0;
    ssize_t n;
    do n = ::read(pipe.read.get(), &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1) {
      (void)Sys::wait_for(daemon);
      nlohmann::json failure = nlohmann::json::object();
      failure["errno"] = byte;
      failure["path"] = path;
      return nlohmann::json::array({failure});
    }
    return nlohmann::json::array({daemon});
  });
  const auto& answer = helper.get_return();
  if (!answer || answer->empty()) {
    if (helper.structured_exception()) throw *helper.structured_exception();
    std::string why = helper.retrieve_error().value_or("the helper process gave no answer");
    if (helper.exception() && helper.exception()->is_string()) why = helper.exception()->get<std::string>();
    throw Exception::create("IO::DaemonLaunchError", {{"path", path}, {"error", why}});
  }
  const nlohmann::json& first = answer->front();
  if (first.is_object()) {
    const int err = first.value("errno", EIO);
    throw Exception::create("IO::ExecError",
                            {{"path", first.value("path", path)}, {"error", errno_text(err)}, {"errno", err}});
  }
  return first.get<pid_t>();
}

pid_t nooutputsystem(const std::vector<std::string>& words) {
  size_t used = words.size();
  while (used > 0 && words[used - 1].empty()) --used;
  std::vector<std::string> argv;
  for (size_t i = 0; i < used; ++i) {
    std::vector<std::string> pieces;
    for (size_t pos = 0;;) {
      const size_t blank = words[i].find(' ', pos);
      pieces.push_back(words[i].substr(pos, blank == std::string::npos ? std::string::npos : blank - pos));
      if (blank == std::string::npos) break;
      pos = blank + 1;
    }
    while (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
    argv.insert(argv.end(), pieces.begin(), pieces.end());
  }

  Sys::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null) {
    const int err = errno;
    throw Exception::create("IO::FileOpenError",
                            {{"path", "/dev/null"}, {"mode", "write"}, {"error", errno_text(err)}, {"errno", err}});
  }
  const pid_t pid = detach_and_wait(null.get());
  if (pid != 0) return pid;
  if (redirect_stdio(null.get()) != 0) ::_exit(1);
  CloseFDs::fast_closefds();
  reset_signals();
  if (!argv.empty()) exec_searching_path(argv);
  ::_exit(1);
}

Sys::UniqueFd _open_startup_log(const std::string& service, StartupLogMode mode) {
  Validate::FilesystemNodeName::validate_or_die(service);
  const std::string path = Services::Log::startup_log_path(service);
  const char* mode_text = mode == StartupLogMode::TRUNCATE ? "truncate" : "append";
  auto failed = [&](int err, const std::string& why) {
    return Exception::create("IO::FileOpenError", {{"path", path}, {"mode", mode_text}, {"error", why}, {"errno", err}});
  };
  // Always O_APPEND, even after a truncation: a daemon of an earlier run may
  // still write to the same file, and neither must overwrite the other.
  // O_NONBLOCK only for the open: a FIFO in its place must not hang us.
  Sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) {
    const int err = errno;
    throw failed(err, errno_text(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    throw failed(err, errno_text(err));
  }
  if (!S_ISREG(st.st_mode)) throw failed(0, "not a regular file");
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
    const int err = errno;
    throw failed(err, errno_text(err));
  }
  if (mode == StartupLogMode::TRUNCATE && ::ftruncate(fd.get(), 0) != 0) {
    const int err = errno;
    throw failed(err, errno_text(err));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    throw failed(err, errno_text(err));
  }
  return fd;
}

void _mkdir_or_log_failure(const std::string& dir) {
  ErrnoKeeper keep_errno;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  if (SafeDir::MK::safemkdir(dir, 0700)) return;
  const int err = errno;
  warn("The system failed to create the directory \"" + dir + "\": " + errno_text(err));
}

std::optional<std::string> fetch_startup_log(const std::string& service) {
  Validate::FilesystemNodeName::validate_or_die(service);
  auto [exists, text] = Services::Log::fetch_service_startup_log(service);
  if (!exists) return std::nullopt;
  return text;
}

int append_to_startup_log(const std::string& service, std::string_view message) {
  Validate::FilesystemNodeName::validate_or_die(service);
  if (message.empty()) return 1;
  _mkdir_or_log_failure(Services::Log::STARTUP_LOG_DIR);
  Sys::UniqueFd log = _open_startup_log(service, StartupLogMode::APPEND);
  if (const int err = Sys::write_all(log.get(), message))
    throw Exception::create("IO::WriteError", {{"path", Services::Log::startup_log_path(service)},
                                               {"error", errno_text(err)},
                                               {"errno", err},
                                               {"service", service}});
  if (const int err = log.reset())
    throw Exception::create("IO::WriteError", {{"path", Services::Log::startup_log_path(service)},
                                               {"error", errno_text(err)},
                                               {"errno", err},
                                               {"service", service}});
  return 1;
}

}  // namespace Halyard::RestartSrv
