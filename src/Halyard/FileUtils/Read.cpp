/*
 * Reads small regular files through one helper: it opens the path without following a final link
 * and without blocking on a FIFO, checks the opened descriptor with fstat, then reads in 8 KiB
 * chunks. The whole-file and head variants differ only in one flag: whether a file larger than
 * max_bytes is refused before reading, or reading just stops at max_bytes. exists uses lstat, so a
 * link at the path is reported as present even when its target is missing.
 */
#include "Halyard/FileUtils/Read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Halyard/Sys/Fd.hpp"

namespace Halyard::FileUtils {

namespace {

// `head`: a larger file is not refused; its first max_bytes are the content.
ReadResult read_regular(const std::string& path, size_t max_bytes, bool head) {
  ReadResult r;
  Sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    r.err = errno;
    // A final symbolic link makes the open fail because of O_NOFOLLOW, so it lands in Failed
    // rather than Missing.
    r.status = (r.err == ENOENT || r.err == ENOTDIR) ? ReadResult::Missing : ReadResult::Failed;
    return r;
  }
  // Any early return from here on is Failed, even though the open succeeded.
  r.status = ReadResult::Failed;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    r.err = errno;
    return r;
  }
  r.mode = st.st_mode;
  r.uid = st.st_uid;
  // The test is made on the descriptor that was opened, not on the path. In head mode the size is
  // not checked here.
  if (!S_ISREG(st.st_mode) || (!head && static_cast<unsigned long long>(st.st_size) > max_bytes)) {
    r.err = EINVAL;
    return r;
  }
  char buf[8192];
  for (;;) {
    // In head mode each read asks only for what is still allowed: with max_bytes 10000 it reads
    // 8192, then 1808, and then want is 0 and the loop ends.
    const size_t want = head ? std::min(sizeof buf, max_bytes - r.content.size()) : sizeof buf;
    if (want == 0) break;
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.err = errno;
      r.content.clear();
      return r;
    }
    if (n == 0) break;
    r.content.append(buf, static_cast<size_t>(n));
    // Only whole-file mode can get here, because head mode never asks for more than max_bytes.
    if (r.content.size() > max_bytes) {  // grew while we read
      r.err = EINVAL;
      r.content.clear();
      return r;
    }
  }
  r.status = ReadResult::Ok;
  // The time comes from the fstat taken before the read.
  r.mtime = st.st_mtime;
  return r;
}

}  // namespace

ReadResult read_regular_file(const std::string& path, size_t max_bytes) { return read_regular(path, max_bytes, false); }

ReadResult read_regular_file_head(const std::string& path, size_t max_bytes) {
  return read_regular(path, max_bytes, true);
}

int exists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return 1;
  if (errno == ENOENT || errno == ENOTDIR) return 0;
  // Any other lstat failure, such as EACCES, comes back as a negative number.
  return -errno;
}

}  // namespace Halyard::FileUtils
