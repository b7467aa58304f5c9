#pragma once
// Small helpers shared by the unit tests.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace halyard_test
