#pragma once
// Who holds a file lock, from the kernel's table of locks (PROC_PATH/locks).
//
// The table names a file by its device and inode as "MAJOR:MINOR:INODE"
// (major and minor in hex, the inode in decimal) and the locker by the PID
// that took the lock. A lock belongs to an open file description, which
// forked children share, so that PID may have exited, or its number may be
// another process's by now: a holder is named only when it has the file
// open itself.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Halyard::Proc::Locks {

struct Entry {
  std::string type;      ///< FLOCK, POSIX, OFDLCK, LEASE, ...
  bool waiting = false;  ///< a request blocked behind a held lock ("->")
  std::optional<pid_t> pid;  ///< nothing for -1 (open file description locks) or no valid PID
  unsigned major = 0, minor = 0;
  unsigned long long inode = 0;
};

/// The entries of a PROC_PATH/locks text; lines that do not parse are skipped.
std::vector<Entry> parse(std::string_view text);

/// The PIDs named by held (not waiting) flock entries on the file with the
/// device numbers `major`:`minor` and `inode`, each once, in table order.
std::vector<pid_t> flock_holders(const std::vector<Entry>& entries, unsigned major, unsigned minor,
                                 unsigned long long inode);

/// The same, for any device: where the device numbers the table shows are not
/// the ones stat() gives (overlay and btrfs files), the inode alone narrows
/// the choice, and only an open descriptor proves it.
std::vector<pid_t> flock_holders_any_device(const std::vector<Entry>& entries, unsigned long long inode);

/// True when process `pid` has a descriptor open on the file `dev`/`inode`.
bool has_open(pid_t pid, dev_t dev, ino_t inode);

/// The processes that hold a flock on the file open at `fd` and have it
/// open themselves; empty when there are none or the table cannot be read.
std::vector<pid_t> holders_of(int fd);

}  // namespace Halyard::Proc::Locks
