#pragma once
// One live process, pinned: the object records when the process started, so
// that later questions about it are never answered about another process
// that has since been given the same PID.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace Halyard::Proc {

/// The words of a /proc/PID/cmdline text, split at NUL bytes (a trailing NUL
/// ends the last word; it does not start an empty one).
std::vector<std::string> split_nul(const std::string& text);

class PID {
 public:
  /// Pins process `pid` (decimal digits, not 0). Throws InvalidParameter
  /// (name "pid") for an empty text, 0 or anything but digits, and
  /// Process::Ended when there is no such process.
  explicit PID(const std::string& pid);
  explicit PID(pid_t pid) : PID(std::to_string(pid)) {}

  pid_t pid() const { return pid_; }
  /// Start time of the process in clock ticks after boot, fixed at construction.
  unsigned long long ctime() const { return ctime_; }
  /// True while the pinned process runs; false once it has ended (a zombie
  /// has), also when its PID now belongs to another process.
  bool is_running() const;
  /// Owner uid, read once. Throws Process::Ended when the process is gone,
  /// also when its PID has since been given to another process.
  uid_t uid();
  /// Whole seconds since the process started.
  long elapsed_time() const;
  /// State letter from /proc/PID/stat. Throws Process::Ended.
  char state() const;
  /// Command-line words (split at NUL bytes), read once. Throws
  /// Process::Ended, also when the PID now belongs to another process.
  std::vector<std::string> cmdline();

 private:
  std::string dir() const;
  [[noreturn]] void ended() const;

  pid_t pid_ = 0;
  unsigned long long ctime_ = 0;
  std::optional<uid_t> uid_;
  std::optional<std::vector<std::string>> cmdline_;
};

}  // namespace Halyard::Proc
