/*
 * Runs an external program for a tool subclass that supplies its path, lock names and environment.
 * run() resolves the binary once through bin(), may give rpm a fresh pseudo-terminal as input,
 * takes the package lock through get_lock_for_cmd when needs_lock asks for it, and hands the
 * options to SafeRun::Extra; the cmd* helpers wrap run() to collect output. Locking has two
 * levels: an flock on a named file in LOCK_DIR, then polling until no other process holds the
 * package manager's own lock files. An announced HeldLock publishes this PID in
 * PARENT_LOCK_VARIABLE so descendants do not take the lock again.
 */
#include "Halyard/Binaries/Role/Cmd.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

#include "Halyard/Exception.hpp"
#include "Halyard/Fuser.hpp"
#include "Halyard/OS.hpp"
#include "Halyard/Proc/PidNumber.hpp"
#include "Halyard/PsParser.hpp"
#include "Halyard/PsParser/ProcFiles.hpp"
#include "Halyard/Services/Env.hpp"
#include "Halyard/Term/Visible.hpp"

namespace Halyard::Binaries::Role {
namespace {

using Clock = std::chrono::steady_clock;

// Ancestors followed at most when looking for the lock holder.
constexpr int MAX_ANCESTRY = 4096;

// A random 100 to 150 ms wait keeps several waiters from retrying in lockstep; the generator is
// seeded once per thread.
void pause_between_attempts() {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> ms(100, 150);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms(rng)));
}

std::string command_text(const std::string& program, const std::vector<std::string>& args) {
  std::string out = program;
  for (const auto& a : args) out += " " + a;
  return Term::visible(out);
}

// A fresh pseudo-terminal; the child gets the terminal side as its input.
struct Pty {
  Sys::UniqueFd master, terminal;
};

// Master side first, then grant, unlock and open the terminal by its name; any failing step yields
// nothing, so the caller falls back to its own input.
std::optional<Pty> open_pty() {
  Pty p;
  p.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.master || ::grantpt(p.master.get()) != 0 || ::unlockpt(p.master.get()) != 0) return std::nullopt;
  char name[128];
  if (::ptsname_r(p.master.get(), name, sizeof name) != 0) return std::nullopt;
  p.terminal.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.terminal) return std::nullopt;
  return p;
}

std::string basename_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- HeldLock ---------------------------------------------------------------

HeldLock::HeldLock(Sys::UniqueFd fd) : fd_(std::move(fd)) {}

// Children started after this find a lock-holding ancestor; the flag makes the destructor remove
// the variable again.
void HeldLock::announce() {
  ::setenv(Cmd::PARENT_LOCK_VARIABLE.c_str(), std::to_string(::getpid()).c_str(), 1);
  set_variable_ = true;
}

HeldLock::HeldLock(HeldLock&& o) noexcept : fd_(std::move(o.fd_)), set_variable_(std::exchange(o.set_variable_, false)) {}

HeldLock::~HeldLock() {
  if (set_variable_) ::unsetenv(Cmd::PARENT_LOCK_VARIABLE.c_str());
}

// ---- Cmd --------------------------------------------------------------------

Cmd::Cmd()
    : lock_timeout(Services::Env::inherited_base_install() ? DEFAULT_LOCK_TIMEOUT_FRESH_INSTALL : DEFAULT_LOCK_TIMEOUT) {}

bool Cmd::needs_lock(const std::vector<std::string>&) const { return false; }

// The path is cached only after it names a regular file this process may execute; a failed check
// throws a ProgrammingError and is repeated on the next call.
const std::string& Cmd::bin() {
  if (!bin_) {
    std::string path = bin_path();
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0)
      throw Exception::create("ProgrammingError",
                              {{"message", class_name() + " has no executable program" +
                                               (path.empty() ? std::string() : " at \"" + path + "\"")}});
    bin_ = std::move(path);
  }
  return *bin_;
}

// The locale variables are fixed to LOCALE; PYTHONIOENCODING keeps the caller's value only when it
// is set and non-empty.
std::map<std::string, std::string> Cmd::_setup_envs() const {
  std::map<std::string, std::string> env;
  for (const char* name : {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE"}) env[name] = LOCALE;
  const char* enc = ::getenv("PYTHONIOENCODING");
  env["PYTHONIOENCODING"] = enc && *enc ? enc : DEFAULT_PYTHONIOENCODING;
  env["DEBIAN_FRONTEND"] = "noninteractive";
  return env;
}

std::optional<std::string> Cmd::lock_variable() {
  // Our own held lock names this process in the environment; otherwise the
  // value inherited from the caller counts, which the daemon environment set-up
  // has already taken out of the environment (daemons must not inherit it).
  if (const char* value = ::getenv(PARENT_LOCK_VARIABLE.c_str())) return std::string(value);
  return Services::Env::inherited_rpm_lock_holder();
}

// True when the claimed PID is this process or an ancestor, found by following parent PIDs through
// ProcFiles for at most MAX_ANCESTRY steps. The walk stops at PID 1, on an unreadable parent or a
// process that is its own parent; an unparsable value means no holder.
bool Cmd::parent_holds_lock() {
  const auto value = lock_variable();
  if (!value) return false;
  auto claimed = Proc::parse_pid(*value);
  if (!claimed) return false;
  if (*claimed == ::getpid()) return true;
  pid_t pid = ::getppid();
  for (int i = 0; i < MAX_ANCESTRY && pid > 1; ++i) {
    if (pid == *claimed) return true;
    auto parent = PsParser::ProcFiles::stat_number(pid, PsParser::ProcFiles::PROC_STAT_PPID);
    if (!parent || *parent == pid) break;
    pid = static_cast<pid_t>(*parent);
  }
  return false;
}

// The lock name becomes a file name in LOCK_DIR, hence the slash check. The file is opened without
// following links and must be regular; then a non-blocking exclusive flock is retried until
// lock_timeout seconds pass, logging the full command on the first failure and a shorter line
// every LOG_EVERY attempts. EINTR retries at once without a pause; any other error but EWOULDBLOCK
// throws.
HeldLock Cmd::hold_lock(Logger& logger, const std::vector<std::string>& args) {
  const std::string name = lock_to_hold();
  if (name.empty() || name.find('/') != std::string::npos)
    throw Exception::create("ProgrammingError", {{"message", "the lock name \"" + name + "\" of " + class_name() +
                                                                 " is empty or holds a slash"}});
  ::mkdir(LOCK_DIR.c_str(), 0700);
  struct stat dst {};
  if (::lstat(LOCK_DIR.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode))
    throw Exception::create_raw("Generic", "The lock directory \"" + LOCK_DIR + "\" is missing.");
  const std::string path = LOCK_DIR + "/" + name;
  Sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) throw Exception::create("IO::FileOpenError", {{"path", path}, {"mode", "read"}, {"error", errno_text(errno)}});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw Exception::create("IO::FileOpenError", {{"path", path}, {"mode", "read"}, {"error", "not a regular file"}});

  const std::string program = basename_of(bin());
  const auto deadline = Clock::now() + std::chrono::seconds(lock_timeout);
  for (long attempt = 1;; ++attempt) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return HeldLock(std::move(fd));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK)
      throw Exception::create("IO::FlockError", {{"path", path}, {"operation", "exclusive"}, {"error", errno_text(errno)}});
    if (attempt == 1)
      logger.info("Waiting for the package lock \"" + path + "\" to run " + command_text(program, args) + ".");
    else if (attempt % LOG_EVERY == 0)
      logger.info("Still waiting for the package lock \"" + path + "\" to run " + program + ".");
    // Checked after the attempt, so a zero timeout still gets exactly one try.
    if (Clock::now() >= deadline) break;
    pause_between_attempts();
  }
  const std::string message = "The package lock \"" + path + "\" for " + program + " was not free within " +
                              std::to_string(lock_timeout) + " seconds.";
  logger.error(message);
  throw Exception::create_raw("Generic", message);
}

// Polls Fuser until no lock file is held by another process; a file held only by this process does
// not count. Throws once lock_timeout has passed.
bool Cmd::wait_for_locks(Logger& logger) {
  const auto locks = locks_to_wait_for();
  if (locks.empty()) return true;
  const std::string program = basename_of(bin());
  const auto deadline = Clock::now() + std::chrono::seconds(lock_timeout);
  const pid_t self = ::getpid();
  for (long pass = 1;; ++pass) {
    size_t held = 0;
    for (const auto& [file, pids] : Fuser::check(locks))
      if (pids.size() > 1 || (pids.size() == 1 && pids.front() != self)) ++held;
    if (held == 0) return true;
    if (pass % LOG_EVERY == 0)
      logger.info(std::to_string(held) + " of the package manager's lock files are held; " + program + " waits.");
    if (Clock::now() >= deadline) break;
    pause_between_attempts();
  }
  throw Exception::create_raw("Generic", "The package manager's lock files were still held after " +
                                             std::to_string(lock_timeout) + " seconds; " + program + " did not run.");
}

// For each file Fuser reports, the longest elapsed time among its holders, or 0 when none is
// known.
std::map<std::string, long> Cmd::get_active_locks() const {
  std::map<std::string, long> out;
  for (const auto& [file, pids] : Fuser::check(locks_to_wait_for())) {
    long longest = 0;
    for (pid_t pid : pids)
      if (auto info = PsParser::get_pid_info(pid); info && info->elapsed) longest = std::max(longest, *info->elapsed);
    out[file] = longest;
  }
  return out;
}

// No lock when the arguments need none. When the variable names this process or an ancestor, only
// the package manager's own locks are awaited; a value naming no ancestor is logged and ignored.
// Otherwise the named lock is taken first and the package files awaited while holding it, so no
// other user of that lock starts in between.
std::optional<HeldLock> Cmd::get_lock_for_cmd(Logger& logger, const std::vector<std::string>& args) {
  if (!needs_lock(args)) return std::nullopt;
  if (const auto value = lock_variable()) {
    if (parent_holds_lock()) {
      logger.info("The package lock is held by process " + Term::visible(*value) +
                  "; waiting only for the package manager's own locks.");
      // Its result is not needed here: on timeout it throws.
      wait_for_locks(logger);
      return std::nullopt;
    }
    logger.info(PARENT_LOCK_VARIABLE + "=" + Term::visible(*value) +
                " names no running ancestor of this process; taking the package lock.");
  }
  HeldLock lock = hold_lock(logger, args);
  wait_for_locks(logger);
  // Announced only after both waits succeed, so a throw before this leaves the environment
  // untouched.
  lock.announce();
  return lock;
}

SafeRun::Extra Cmd::run(RunOptions o) {
  const std::string& program = bin();
  Logger& logger = o.logger ? *o.logger : Logger::default_logger();

  std::optional<Pty> pty;
  // Only root running a program named rpm, when the OS layer asks for it, gets a pseudo-terminal;
  // if opening fails the caller's input is used.
  if (::geteuid() == 0 && basename_of(program) == "rpm" && OS::retry_rpm_cmd_no_tty_hack()) pty = open_pty();

  // Held until run() returns, which is after SafeRun::Extra has been built.
  auto lock = get_lock_for_cmd(logger, o.args);

  SafeRun::ExtraOptions eo;
  eo.program = program;
  eo.args = o.args;
  auto env = _setup_envs();
  // The child gets the variable only when this run or an ancestor holds the lock; a stale value
  // naming no ancestor is not passed on.
  if (const auto holder = lock_variable(); holder && (lock || parent_holds_lock())) env[PARENT_LOCK_VARIABLE] = *holder;
  eo.envs = std::move(env);
  eo.stdin_ = pty ? SafeRun::Input(SafeRun::Fd{pty->terminal.get()}) : std::move(o.stdin_);
  eo.stdout_ = o.stdout_;
  eo.stderr_ = o.stderr_;
  eo.timeout = o.timeout;
  eo.read_timeout = o.read_timeout;
  eo.logger = o.logger;
  eo.buffer = o.buffer;
  eo.stdout_buffer = o.stdout_buffer;
  eo.stderr_buffer = o.stderr_buffer;
  SafeRun::Extra result(std::move(eo));
  if (o.die_on_error)
    if (auto e = result.to_exception()) throw *e;
  return result;
}

SafeRun::Extra Cmd::run_or_die(const std::vector<std::string>& args) {
  RunOptions o;
  o.args = args;
  o.die_on_error = true;
  return run(std::move(o));
}

// Output lands in r.output through the buffer option and the status comes from CHILD_ERROR; with a
// logger, a non-zero status logs the autopsy or a generic line followed by the output.
CmdResult Cmd::collect(const std::vector<std::string>& args, Logger* logger, bool no_timeout) {
  CmdResult r;
  RunOptions o;
  o.args = args;
  o.buffer = &r.output;
  o.logger = logger;
  if (no_timeout) {
    o.timeout = 0;
    o.read_timeout = 0;
  }
  SafeRun::Extra run_result = run(std::move(o));
  r.status = run_result.CHILD_ERROR();
  if (logger && r.status != 0)
    logger->warning(run_result.autopsy().value_or("\"" + bin() + "\" failed.") + "\n" + r.output);
  return r;
}

CmdResult Cmd::cmd(const std::vector<std::string>& args) { return collect(args, nullptr, false); }

CmdResult Cmd::cmd_with_logger(Logger& logger, const std::vector<std::string>& args) {
  return collect(args, &logger, false);
}

CmdResult Cmd::cmd_with_logger_no_timeout(Logger& logger, const std::vector<std::string>& args) {
  return collect(args, &logger, true);
}

CmdResult Cmd::cmd_but_warn_on_fail(const std::vector<std::string>& args) {
  CmdResult r = collect(args, nullptr, false);
  if (r.status != 0)
    Logger::default_logger().warn(command_text(bin(), args) + " ended with status " + std::to_string(r.status) +
                                  ":\n" + r.output);
  return r;
}

// Empty names, names over 255 bytes, a leading '-' and any blank, control byte, DEL or glob
// character are refused; the first bad name throws.
void Cmd::check_package_names(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    bool bad = n.empty() || n.size() > 255 || n.front() == '-';
    for (unsigned char c : n)
      if (c <= ' ' || c == 0x7f || c == '*' || c == '?' || c == '[' || c == ']') bad = true;
    if (bad)
      throw Exception::create("InvalidArgument",
                              {{"message", "\"" + Term::visible(n) + "\" is not a package name"}});
  }
}

// Example: unanswered {"a","b"} without an autopsy gives: "prog" said nothing about "a", "b".
// Non-empty stdout and stderr follow on their own lines.
std::string Cmd::describe_failure(const SafeRun::Extra& run, const std::string& out, const std::string& err,
                                  const std::vector<std::string>& unanswered) {
  std::string text;
  if (!unanswered.empty()) {
    text = "\"" + run.program() + "\" said nothing about";
    for (size_t i = 0; i < unanswered.size(); ++i) text += (i ? ", \"" : " \"") + Term::visible(unanswered[i]) + "\"";
    text += run.autopsy() ? "; " + *run.autopsy() : ".";
  } else {
    text = run.autopsy().value_or("\"" + run.program() + "\" gave no answer.");
  }
  if (!out.empty()) text += "\n" + out;
  if (!err.empty()) text += "\n" + err;
  return text;
}

}  // namespace Halyard::Binaries::Role
