#pragma once
// Running a package tool (rpm, dnf, dpkg-query, ...): the executable resolved
// once, a fixed environment, the command runner's time limits, and the
// package manager's locks.
//
// A command that changes the package database first takes this system's own
// lock file (LOCK_DIR/lock_to_hold(), an exclusive flock) and then waits until
// no process has the package manager's lock files open. While it holds the
// lock, PARENT_LOCK_VARIABLE names this process, so a package command started
// below it does not wait for a lock its own ancestor holds. The variable is
// believed only when it names this process or a live ancestor: a value
// inherited from an unrelated, finished run is ignored.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Halyard/Logger.hpp"
#include "Halyard/SafeRun/Extra.hpp"
#include "Halyard/Sys/Fd.hpp"

namespace Halyard::Binaries::Role {

/// What a command printed (stdout and stderr together, in arrival order) and
/// its wait status (-1: it did not start).
struct CmdResult {
  std::string output;
  int status = -1;
};

/// Options of Cmd::run; unset ones take the runner's defaults.
struct RunOptions {
  std::vector<std::string> args;
  SafeRun::Input stdin_;
  std::optional<SafeRun::Stream> stdout_;
  std::optional<SafeRun::Stream> stderr_;
  std::optional<double> timeout;
  std::optional<double> read_timeout;
  Logger* logger = nullptr;
  std::string* buffer = nullptr;
  std::string* stdout_buffer = nullptr;
  std::string* stderr_buffer = nullptr;
  bool die_on_error = false;
};

/// The held lock: the locked file, and the variable that tells children about
/// it, removed again when this ends.
class HeldLock {
 public:
  HeldLock() = default;
  explicit HeldLock(Sys::UniqueFd fd);
  HeldLock(HeldLock&& o) noexcept;
  HeldLock& operator=(HeldLock&&) = delete;
  ~HeldLock();
  int fd() const { return fd_.get(); }
  /// Names this process in PARENT_LOCK_VARIABLE until the lock ends.
  void announce();

 private:
  Sys::UniqueFd fd_;
  bool set_variable_ = false;
};

class Cmd {
 public:
  static constexpr int DEFAULT_LOCK_TIMEOUT = 5400;
  static constexpr int DEFAULT_LOCK_TIMEOUT_FRESH_INSTALL = 10800;
  /// Directory of the locks this system holds (made 0700 when missing).
  static inline std::string LOCK_DIR = "/var/halyard/pkglocks";
  static inline const std::string PARENT_LOCK_VARIABLE = "HALYARD_RPM_LOCKED_IN_PARENT";
  /// Values of the command environment.
  static inline const std::string LOCALE = "C";
  static inline const std::string DEFAULT_PYTHONIOENCODING = "utf-8";
  /// Seconds an installed-version query may take before it counts as failed.
  static inline double QUERY_TIMEOUT = 120;
  /// Lock attempts and lock checks between progress lines.
  static constexpr int LOG_EVERY = 40;

  Cmd();
  virtual ~Cmd() = default;
  Cmd(const Cmd&) = delete;
  Cmd& operator=(const Cmd&) = delete;

  /// Class name for messages ("Halyard::Binaries::Rpm").
  virtual std::string class_name() const = 0;
  /// Where the program lives.
  virtual std::string bin_path() const = 0;
  /// Lock files of the package manager that other processes may hold open.
  virtual std::vector<std::string> locks_to_wait_for() const { return {}; }
  /// Name of the lock file this system takes in LOCK_DIR.
  virtual std::string lock_to_hold() const { return ""; }
  /// Whether this command line changes the package database.
  virtual bool needs_lock(const std::vector<std::string>& args) const;

  /// The executable (cached); throws ProgrammingError when bin_path() is not
  /// an executable file.
  const std::string& bin();

  /// Seconds to wait for a lock.
  int lock_timeout;
  /// Version answers end with the architecture.
  bool with_arch_suffix = false;

  CmdResult cmd(const std::vector<std::string>& args);
  /// Output lines also go to logger.info; a failure is logged as a warning
  /// (how the program ended, then the output).
  CmdResult cmd_with_logger(Logger& logger, const std::vector<std::string>& args);
  /// As cmd_with_logger without any time limit.
  CmdResult cmd_with_logger_no_timeout(Logger& logger, const std::vector<std::string>& args);
  /// As cmd; a non-zero status is logged as a warning with the program, the
  /// arguments, the status and the output.
  CmdResult cmd_but_warn_on_fail(const std::vector<std::string>& args);

  /// Runs the program (taking the lock when needed) and answers the finished
  /// runner; with die_on_error a failed run throws the runner's exception.
  SafeRun::Extra run(RunOptions options);
  SafeRun::Extra run_or_die(const std::vector<std::string>& args);

  /// Takes lock_to_hold() within lock_timeout; throws on time-out.
  HeldLock hold_lock(Logger& logger, const std::vector<std::string>& args);
  /// True once no process holds any of locks_to_wait_for(); throws on time-out.
  bool wait_for_locks(Logger& logger);
  /// Lock file -> the longest running time, in seconds, of a process holding it.
  std::map<std::string, long> get_active_locks() const;

  /// The environment every package command gets.
  virtual std::map<std::string, std::string> _setup_envs() const;

  /// The holder named by PARENT_LOCK_VARIABLE: this process's own held lock,
  /// else the value the caller passed in.
  static std::optional<std::string> lock_variable();
  /// Whether PARENT_LOCK_VARIABLE names this process or a live ancestor.
  static bool parent_holds_lock();
  /// Throws InvalidArgument for a package name a package tool could read as
  /// an option or a pattern: empty, leading "-", blanks, control or glob
  /// characters, longer than 255 bytes.
  static void check_package_names(const std::vector<std::string>& names);
  /// How the last query failed, for the log: the asked names it gave no
  /// answer for, how the program ended and its output.
  static std::string describe_failure(const SafeRun::Extra& run, const std::string& out, const std::string& err,
                                      const std::vector<std::string>& unanswered = {});

 protected:
  /// The lock for this command line, when it needs one.
  std::optional<HeldLock> get_lock_for_cmd(Logger& logger, const std::vector<std::string>& args);

 private:
  CmdResult collect(const std::vector<std::string>& args, Logger* logger, bool no_timeout);
  std::optional<std::string> bin_;
};

}  // namespace Halyard::Binaries::Role
