#pragma once
// Reading small files that others may have placed in shared directories:
// opened without following links and without blocking on a FIFO, and used
// only when they are regular files.

#include <sys/types.h>

#include <ctime>
#include <string>

namespace Halyard::FileUtils {

struct ReadResult {
  enum Status { Ok, Missing, Failed } status = Missing;
  std::string content;  // when Ok
  int err = 0;          // when Failed: the errno, or EINVAL for "not a regular file" / too large
  time_t mtime = 0;     // when Ok
  // What the open file was, once it could be opened (Ok, or Failed after the
  // open): tells a file that is not regular from one that is too large, and
  // lets a caller judge who may have written it.
  mode_t mode = 0;
  uid_t uid = 0;
};

/// Reads the whole regular file at `path`, up to `max_bytes`. A missing path
/// (or a missing directory on the way) is Missing; a link, a directory, a
/// larger file or any other error is Failed.
ReadResult read_regular_file(const std::string& path, size_t max_bytes = 1 << 20);

/// As read_regular_file, but a larger file is not refused: its first
/// `max_bytes` bytes are the content.
ReadResult read_regular_file_head(const std::string& path, size_t max_bytes);

/// Whether something (a link counts as itself) is at `path`: 1 yes, 0 no
/// (missing, or a missing directory on the way), or the negated errno when
/// that cannot be told.
int exists(const std::string& path);

}  // namespace Halyard::FileUtils
