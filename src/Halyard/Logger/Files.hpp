#pragma once
// The two file operations every log writer needs: opening a shared log for
// appending without following links, and writing one line in one piece.

#include <string>
#include <string_view>

namespace Halyard::LogFiles {

/// Opens `path` write-only for appending (close-on-exec, links not followed).
/// A file created here gets mode 0600 whatever the creation mask; an existing
/// file keeps its mode. Answers the descriptor, or -1 with errno set (ELOOP
/// for a link, ENXIO or EINVAL for a FIFO, EISDIR for a directory, EINVAL for
/// anything else that is not a regular file); never waits for a FIFO's reader.
int open_append_private(const std::string& path);

/// Writes `data` with one write(2) (O_APPEND makes that one line land whole
/// between other writers' lines), continuing after an interruption and, on
/// anything but a regular file, after a short write. A regular file is
/// written under its flock (asked for briefly, never waited on for long); one
/// that takes only part of `data` (full disk, file-size limit) gets that part
/// taken back while the lock is held, and errno says ENOSPC or EFBIG. True
/// when everything was written.
bool write_all(int fd, std::string_view data);

}  // namespace Halyard::LogFiles
