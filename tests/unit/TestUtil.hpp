#pragma once
// Small helpers shared by the unit tests.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace halyard_test {

/// A private directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = ::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/halyard-test-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spew(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline mode_t file_mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

/// Captures everything written to a descriptor (1 or 2) while alive.
class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd) {
    saved_ = ::dup(fd_);
    char tmpl[] = "/tmp/halyard-capture-XXXXXX";
    tmp_ = ::mkstemp(tmpl);
    path_ = tmpl;
    ::dup2(tmp_, fd_);
  }
  ~CaptureFd() { restore(); }
  /// Restores the descriptor and answers what was written.
  std::string finish() {
    restore();
    return slurp(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(tmp_);
    saved_ = -1;
    result_ready_ = true;
  }
  int fd_;
  int saved_ = -1;
  int tmp_ = -1;
  bool result_ready_ = false;
  std::string path_;
};

/// Runs `body` in a forked child that can make no further process: it runs
/// as nobody (uid 65534) with RLIMIT_NPROC 0, so every fork or spawn fails
/// with EAGAIN. Answers the child's exit code (`body`'s answer), -1 when it
/// did not exit normally. Needs root.
inline int exit_code_without_processes(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const struct rlimit none {0, 0};
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(100);
    int code = 101;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace halyard_test
