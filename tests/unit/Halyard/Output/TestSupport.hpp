#pragma once
// Fixtures for the output tests: a descriptor that collects what an output
// object writes, a terminal (or /dev/null) on standard input, and TERM set
// for one test.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace halyard_test {

/// An anonymous in-memory file to hand to an output object as `filehandle`.
class Sink {
 public:
  Sink() : fd_(::memfd_create("halyard-output", MFD_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  }
  ~Sink() { ::close(fd_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  int fd() const { return fd_; }
  /// Everything written so far.
  std::string text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (ssize_t n; (n = ::pread(fd_, buf, sizeof buf, off)) > 0; off += n) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_;
};

/// Replaces standard input for its lifetime: a pseudo-terminal, or /dev/null.
class StdinSwap {
 public:
  enum What { TTY, DEV_NULL };
  explicit StdinSwap(What what) {
    saved_ = ::dup(0);
    int replacement = -1;
    if (what == TTY) {
      master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
        throw std::runtime_error("no pseudo-terminal");
      replacement = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    } else {
      replacement = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (replacement < 0 || ::dup2(replacement, 0) < 0) throw std::runtime_error("cannot replace stdin");
    ::close(replacement);
  }
  ~StdinSwap() {
    ::dup2(saved_, 0);
    ::close(saved_);
    if (master_ >= 0) ::close(master_);
  }
  StdinSwap(const StdinSwap&) = delete;
  StdinSwap& operator=(const StdinSwap&) = delete;

 private:
  int saved_ = -1;
  int master_ = -1;
};

/// Sets (or, with nullopt, unsets) an environment variable for its lifetime.
class EnvSwap {
 public:
  EnvSwap(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvSwap() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  EnvSwap(const EnvSwap&) = delete;
  EnvSwap& operator=(const EnvSwap&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace halyard_test
