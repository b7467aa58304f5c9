#include "Halyard/Term/PendingLine.hpp"

#include <sys/stat.h>

#include <utility>

namespace Halyard::Term::PendingLine {
namespace {

struct Line {
  const void* owner = nullptr;
  int fd = -1;
  std::function<void()> finish;
};

Line& line() {
  static Line l;
  return l;
}

// Standard output and standard error are usually the same terminal under two
// descriptors; a file or pipe shared the same way counts too.
bool same_file(int a, int b) {
  if (a == b) return true;
  struct stat sa {}, sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

void opened(const void* owner, int fd, std::function<void()> finish) {
  line() = Line{owner, fd, std::move(finish)};
}

void closed(const void* owner) {
  if (line().owner == owner) line() = Line{};
}

bool finish_before_write(int fd, const void* writer) {
  Line& l = line();
  if (!l.owner || l.owner == writer || fd < 0 || !same_file(fd, l.fd)) return false;
  // Cleared first: finishing writes through the owner, which must not see
  // its own line as still pending.
  std::function<void()> finish = std::move(l.finish);
  l = Line{};
  if (finish) finish();
  return true;
}

bool pending() { return line().owner != nullptr; }

}  // namespace Halyard::Term::PendingLine
