#pragma once
// The main configuration file's format, and loading it under its lock.
//
// Format: one setting per line, `key=value`. The key is the text before the
// first '=' and consists of letters, digits, '_', '.' and '-'; the value is
// the rest of the line, verbatim (so it cannot hold a line break; lines may
// end in LF or CR LF, and a save writes LF). Empty
// lines and lines whose first non-blank character is '#' are comments. Any
// other line is malformed: it is skipped with a warning naming the file and
// the line number. When a key appears more than once, its last line wins.
//
// Writers replace the file by rename, so a reader without the lock sees the
// old or the new file, never a mix. Writers serialise on a separate lock file
// (flock): a lock on the main file itself would stay on the replaced inode.

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Halyard/Sys/Fd.hpp"

namespace Halyard::Config::LoadConfig {

using ConfigMap = std::map<std::string, std::string>;

/// Largest main file accepted; a larger one is a load failure.
inline constexpr size_t MAX_FILE_BYTES = 1 << 20;
/// How long a load waits for another process's lock before it goes on
/// without the lock.
inline int LOCK_TIMEOUT_SECONDS = 60;

struct Options {
  bool lock = false;  // take the lock before reading
  bool rw = false;    // exclusive lock: this load may save the file; else shared
};

struct Loaded {
  std::optional<ConfigMap> data;  // set when the file was read
  Sys::UniqueFd fh;               // the file read (open for reading), with data
  Sys::UniqueFd lock;             // the held lock file, when the lock was taken
  std::string text;               // the content read; saving keeps its comments
  timespec mtime{};               // the file's modification time before reading
  dev_t dev = 0;                  // the file read: device and inode
  ino_t ino = 0;
  int err = 0;                    // errno of the failed open or read (ENOENT: missing)
  std::string error;              // text of that failure
  std::string lock_error;         // why the lock was not taken
};

/// Reads and parses `path`. With `options.lock`, the lock on `lock_path` is
/// taken first (waiting up to LOCK_TIMEOUT_SECONDS); failing to get it is
/// reported in `lock_error` and the file is read anyway. The file is opened
/// without following links and must be a regular file of at most
/// MAX_FILE_BYTES.
Loaded loadConfig(const std::string& path, const std::string& lock_path, const Options& options);

/// The settings in `text`; malformed lines are warned about as lines of `path`.
ConfigMap parse(std::string_view text, const std::string& path);

/// Whether `key` can be written as a setting name, `value` as its value.
bool valid_key(std::string_view key);
bool valid_value(std::string_view value);

/// `text` (a file in this format) with the settings of `data` written into
/// it: every line stays as it was except the last line of a key whose value
/// in `data` differs from it, which carries the new value in place; keys new
/// to the file are appended in name order.
std::string render(std::string_view text, const ConfigMap& data);

/// Closes a loaded file and releases its lock; `before_unlock` runs first,
/// while the lock is still held. The lock is released even when other
/// processes share the descriptor (a fork).
void safeclose(Sys::UniqueFd& fh, Sys::UniqueFd& lock, const std::function<void()>& before_unlock = {});

}  // namespace Halyard::Config::LoadConfig
