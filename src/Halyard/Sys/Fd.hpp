#pragma once
// Small descriptor helpers for the process layer: an owning descriptor, pipe
// creation and complete writes. Every descriptor made here is close-on-exec.

#include <sys/types.h>

#include <string_view>
#include <utility>

namespace Halyard::Sys {

/// Owns one descriptor; closes it when destroyed unless released.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  /// Closes the held descriptor (if any) and takes `fd`. Answers the errno of
  /// a failed close, 0 otherwise.
  int reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

/// A close-on-exec pipe; throws SystemCallFailed on failure.
Pipe make_pipe();

/// Duplicates `fd` to a close-on-exec descriptor numbered 3 or above, so that
/// arranging a child's descriptors 0 to 2 cannot overwrite it. Throws.
UniqueFd dup_above_stdio(int fd);

/// Sets or clears O_NONBLOCK; throws SystemCallFailed.
void set_nonblocking(int fd, bool on);

/// Writes all of `data`, retrying interrupted and partial writes on a blocking
/// descriptor. Answers 0, or the errno of the failed write.
int write_all(int fd, std::string_view data);

/// waitpid() retried on EINTR; answers the wait status, or -1 when the child
/// could not be waited for.
int wait_for(pid_t pid);

}  // namespace Halyard::Sys
