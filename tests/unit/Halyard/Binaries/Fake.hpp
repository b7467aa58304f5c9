#pragma once
// Fake package tools for the command-layer tests: shell scripts in a private
// directory that record their arguments and environment and answer as told.

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include "Halyard/Binaries/Role/Cmd.hpp"
#include "Halyard/OS/Fixture.hpp"

namespace halyard_test {

/// Writes an executable script `name` in `dir` whose body follows a line that
/// records "$@" (one per line) in NAME.args and the lock variable in NAME.env.
inline std::string fake_tool(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir / name;
  spew(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + path + ".args'\nprintf '%s|%s|%s' \"$" +
                 Halyard::Binaries::Role::Cmd::PARENT_LOCK_VARIABLE + "\" \"$LC_ALL\" \"$DEBIAN_FRONTEND\" > '" +
                 path + ".env'\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

/// A child process that holds `path` open, with an exclusive flock when
/// `lock`, until it is killed; stopped and reaped at the end of the scope.
class Holder {
 public:
  Holder(const std::string& path, bool lock) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      int fd = ::open(path.c_str(), O_RDONLY | O_CREAT, 0600);
      if (fd < 0 || (lock && ::flock(fd, LOCK_EX) != 0)) ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    ok_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~Holder() {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace halyard_test
