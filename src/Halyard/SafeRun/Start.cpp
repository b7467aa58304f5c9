#include "Halyard/SafeRun/Start.hpp"

#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "Halyard/AccessIds/ReducedPrivs.hpp"
#include "Halyard/Env.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/ForkAsync.hpp"

extern char** environ;

namespace Halyard::SafeRun::Start {
namespace {

[[noreturn]] void fail(const char* call) {
  const int err = errno;
  throw Exception::create("SystemCallFailed", {{"call", call}, {"error", errno_text(err)}, {"errno", err}});
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void put_env(std::vector<std::string>& env, const std::string& name, const std::string& value, bool replace) {
  for (auto& e : env)
    if (e.size() > name.size() && e[name.size()] == '=' && e.compare(0, name.size(), name) == 0) {
      if (replace) e = name + "=" + value;
      return;
    }
  env.push_back(name + "=" + value);
}

std::vector<std::string> child_environment(const Request& r) {
  std::vector<std::string> env;
  if (r.keep_env) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  } else {
    env = Env::permitted_environment();
  }
  std::string user = r.user.value_or(""), home = r.homedir.value_or("");
  if (!r.user || !r.homedir) {
    auto [u, h] = effective_user();
    if (!r.user) user = u;
    if (!r.homedir) home = h;
  }
  // A reduced environment always gets the caller's HOME and USER; a kept one
  // only where they are missing.
  put_env(env, "HOME", home, !r.keep_env);
  put_env(env, "USER", user, !r.keep_env);
  if (!::getenv("TMP")) {
    put_env(env, "TMP", home + r.tmp_suffix, !r.keep_env);
    put_env(env, "TEMP", home + r.tmp_suffix, !r.keep_env);
  }
  for (const auto& [name, value] : r.set_env) put_env(env, name, value, true);
  return env;
}

void set_if_unset(const char* name, const std::string& value) {
  if (!::getenv(name)) ::setenv(name, value.c_str(), 1);
}

// execve of the program, looked up on PATH when its name has no slash.
// Unlike execvp, a file without a valid executable format is never handed
// to /bin/sh: ENOEXEC is a start failure like any other. Answers the errno
// that describes the failure best.
int exec_resolved(std::vector<char*>& argv) {
  const std::string program = argv.at(0);
  if (program.empty()) return ENOENT;
  if (program.find('/') != std::string::npos) {
    ::execve(program.c_str(), argv.data(), environ);
    return errno;
  }
  const char* env_path = ::getenv("PATH");
  const std::string search = env_path && *env_path ? env_path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  int result = ENOENT;
  for (size_t pos = 0;;) {
    const size_t colon = search.find(':', pos);
    const std::string dir = search.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    ::execve(candidate.c_str(), argv.data(), environ);
    if (errno == EACCES) {
      result = EACCES;  // a later directory may still hold a usable program
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return errno;  // found, but it cannot be run
    }
    if (colon == std::string::npos) return result;
    pos = colon + 1;
  }
}

// Runs in the forked child; throws on any failure (ForkAsync turns that into
// the exit code).
void child(const Request& r) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGXFSZ, SIG_DFL);  // ignored by the tool itself
  const int targets[3] = {r.in, r.out, r.err};
  for (int i = 0; i < 3; ++i)
    if (targets[i] >= 0 && ::dup2(targets[i], i) < 0) fail("dup2");
  if (!r.keep_env) Env::cleanse_environment();
  if (AccessIds::ReducedPrivs::active()) {
    // The child keeps the reduced ids for good: regain root to be allowed to
    // set all of them, then drop.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::seteuid(::getuid()) != 0) fail("seteuid");
    if (::setsid() < 0) fail("setsid");  // a group of its own too
    if (::setgroups(1, &gid) != 0) fail("setgroups");
    if (::setgid(gid) != 0) fail("setgid");
    if (::setuid(uid) != 0) fail("setuid");
  } else if (r.own_group && ::setpgid(0, 0) != 0) {
    fail("setpgid");
  }
  if (r.before_exec) r.before_exec();
  std::string user = r.user.value_or(""), home = r.homedir.value_or("");
  if (!r.user || !r.homedir) {
    auto [u, h] = effective_user();
    if (!r.user) user = u;
    if (!r.homedir) home = h;
  }
  set_if_unset("HOME", home);
  set_if_unset("USER", user);
  set_if_unset("TMP", home + r.tmp_suffix);
  set_if_unset("TEMP", home + r.tmp_suffix);
  for (const auto& [name, value] : r.set_env) ::setenv(name.c_str(), value.c_str(), 1);
  // Whatever before_exec or the process opened without close-on-exec must
  // not reach the program.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  std::vector<std::string> args = r.argv;
  auto argv = c_strings(args);
  const int err = exec_resolved(argv);
  throw Exception::create("Generic", {{"message", start_failure(r.argv[0], err)}, {"errno", err}});
}

}  // namespace

std::pair<std::string, std::string> effective_user() {
  const uid_t uid = ::geteuid();
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (rc != 0 || !found || !pw.pw_name || !pw.pw_dir || !*pw.pw_name || !*pw.pw_dir)
    throw Exception::create("UserNotFound", {{"uid", static_cast<long>(uid)}});
  return {pw.pw_name, pw.pw_dir};
}

std::string start_failure(const std::string& program, int err) {
  return "The system could not start \"" + program + "\": " + errno_text(err);
}

void set_child_signal_defaults(posix_spawnattr_t& attr) {
  sigset_t def, none;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGXFSZ);  // ignored by the tool itself
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr, &def);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

Spawned spawn(const Request& r) {
  std::vector<std::string> env = child_environment(r);
  std::vector<std::string> args = r.argv;
  auto argv = c_strings(args);
  auto envp = c_strings(env);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  const int targets[3] = {r.in, r.out, r.err};
  for (int i = 0; i < 3; ++i)
    if (targets[i] >= 0) ::posix_spawn_file_actions_adddup2(&actions, targets[i], i);
  // Only 0, 1 and 2 reach the program, even if some library of this process
  // opened a descriptor without close-on-exec.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  set_child_signal_defaults(attr);
  if (r.own_group) {
    short flags = 0;
    ::posix_spawnattr_getflags(&attr, &flags);
    ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
  }

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return {-1, rc};
  return {pid, 0};
}

pid_t fork_exec(const Request& request) {
  const bool saved = ForkAsync::no_warn;
  ForkAsync::no_warn = true;  // the failure text goes to the child's stderr, which the caller reads
  try {
    pid_t pid = ForkAsync::do_in_child([&request] { child(request); });
    ForkAsync::no_warn = saved;
    return pid;
  } catch (...) {
    ForkAsync::no_warn = saved;
    throw;
  }
}

}  // namespace Halyard::SafeRun::Start
