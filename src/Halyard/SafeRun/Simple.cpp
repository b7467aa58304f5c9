#include "Halyard/SafeRun/Simple.hpp"
#include "Halyard/SafeRun/Start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Halyard/AccessIds/ReducedPrivs.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/Global.hpp"
#include "Halyard/SafeRun/Children.hpp"
#include "Halyard/IO/ByteBuffer.hpp"
#include "Halyard/Sys/Fd.hpp"
#include "Halyard/Sys/Signals.hpp"

extern char** environ;

namespace Halyard::SafeRun::Simple {
namespace {

constexpr size_t READ_CHUNK = 262144;
constexpr std::string_view SHELL_CHARS = " \t\n\r\f\v<>&|;";

bool is_shell_variable(std::string_view entry) {
  std::string_view name = entry.substr(0, entry.find('='));
  return std::any_of(SHELL_VARIABLES.begin(), SHELL_VARIABLES.end(), [&](const auto& v) { return v == name; });
}

// Sizes `out` to `size`, keeping what it holds. The capacity grows fourfold,
// so that what growing moves stays below a third of the final size (twofold
// moves as much as the final size), and a large block is given huge pages as
// the runner's own buffer is. Room reserved but not yet written costs no
// memory.
void make_room(std::string& out, size_t size) {
  if (size > out.capacity()) {
    out.reserve(std::max(size, out.capacity() < READ_CHUNK ? READ_CHUNK : out.capacity() * 4));
    IO::advise_huge_pages(out.data() + out.size(), out.capacity() - out.size());
  }
  out.resize(size);
}

bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> run(Mode mode, const std::vector<std::string>& command) {
  if (AccessIds::ReducedPrivs::active())
    throw Exception::create("RunRefused", {{"message", "Programs cannot be run through the simple capture calls while "
                                                       "privileges are reduced; use Halyard::SafeRun::Object."}});
  if (command.empty() || command[0].empty())
    throw Exception::create("MissingParameter", {{"name", "program"}});
  const std::string& program = command[0];
  if (command.size() == 1 && program.find_first_of(SHELL_CHARS) != std::string::npos)
    throw Exception::create(
        "RunRefused", {{"message", "The command \"" + program +
                                       "\" would need a shell. Pass the program and each argument as separate "
                                       "elements, for example {\"/bin/ls\", \"-l\", \"/tmp\"}."}});
  if (program[0] == '/') {
    std::string path = program;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) path = path.substr(0, path.find_first_of(SHELL_CHARS));
    if (!executable_file(path)) {
      Global::last_child_status() = -1;
      return std::nullopt;
    }
  }

  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e)
    if (!is_shell_variable(*e)) envp.push_back(*e);
  envp.push_back(nullptr);
  std::vector<std::string> args = command;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  Sys::Pipe pipe = Sys::make_pipe();
  Sys::UniqueFd null_out;
  if (mode == NULL_STDERR || mode == NULL_STDOUT) {
    null_out.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_out)
      throw Exception::create("IO::FileOpenError", {{"path", "/dev/null"}, {"mode", "write"}, {"error", errno_text(errno)}});
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  const int w = pipe.write.get();
  switch (mode) {
    case KEEP_STDERR: ::posix_spawn_file_actions_adddup2(&actions, w, 1); break;
    case MERGE_STDERR:
      ::posix_spawn_file_actions_adddup2(&actions, w, 1);
      ::posix_spawn_file_actions_adddup2(&actions, w, 2);
      break;
    case NULL_STDERR:
      ::posix_spawn_file_actions_adddup2(&actions, w, 1);
      ::posix_spawn_file_actions_adddup2(&actions, null_out.get(), 2);
      break;
    case NULL_STDOUT:
      ::posix_spawn_file_actions_adddup2(&actions, null_out.get(), 1);
      ::posix_spawn_file_actions_adddup2(&actions, w, 2);
      break;
  }
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  Start::set_child_signal_defaults(attr);

  Sys::ScopedSignal chld(SIGCHLD, SIG_DFL);
  pid_t pid = -1;
  int rc;
  {
    Children::Starting hold;
    rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    if (rc == 0) Children::add(pid);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc == EAGAIN || rc == ENOMEM) {
    // No process could be made at all (the spawner's clone failed): an
    // error of the system, not an answer about the program.
    throw Exception::create("IO::ForkError", {{"error", errno_text(rc)}, {"errno", rc}});
  }
  if (rc != 0) {
    Global::last_child_status() = -1;
    return std::nullopt;
  }
  pipe.write.reset();
  null_out.reset();

  // Read straight into the string that is handed back: copying a large
  // capture into it at the end costs as much again as reading it (every page
  // of the copy faulted in anew). The part past `len` is room for the next
  // read, zeroed once as the size grows.
  std::string out;
  size_t len = 0;
  int read_error = 0;
  for (;;) {
    if (out.size() - len < READ_CHUNK) make_room(out, len + READ_CHUNK);
    ssize_t n = ::read(pipe.read.get(), out.data() + len, READ_CHUNK);
    const int err = errno;
    if (n > 0) {
      len += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (err == EINTR) continue;
    read_error = err;
    break;
  }
  pipe.read.reset();
  out.resize(len);
  // A short text does not keep the first block's room.
  if (len < READ_CHUNK) out.shrink_to_fit();
  // Reaped even when reading failed: no zombie is left behind an exception.
  Global::last_child_status() = Children::reap(pid);
  if (read_error)
    throw Exception::create("IO::ReadError", {{"path", "the output of " + program}, {"error", errno_text(read_error)}});
  return out;
}

std::unique_ptr<std::string> saferun_r(const std::vector<std::string>& command) {
  auto out = run(KEEP_STDERR, command);
  return out ? std::make_unique<std::string>(std::move(*out)) : nullptr;
}

}  // namespace Halyard::SafeRun::Simple
