#include "Halyard/Sys/StdFds.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// In a child: closes the given standard descriptors, repairs, and answers
// 0 when each of 0..2 is open afterwards and the closed ones are /dev/null.
int repaired_in_child(std::initializer_list<int> closed) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int fd : closed) ::close(fd);
    if (Halyard::Sys::open_closed_std_descriptors() != 0) ::_exit(1);
    struct stat null {};
    if (::stat("/dev/null", &null) != 0) ::_exit(2);
    for (int fd : closed) {
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != null.st_rdev) ::_exit(3);
    }
    // The next file opened must not become a standard descriptor.
    const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::_exit(next > 2 ? 0 : 4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// With standard output closed the first file the tool opened (the lock
// file) became descriptor 1 and received the user's output.
TEST(StdFds, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  const std::initializer_list<int> cases[] = {{0}, {1}, {2}, {0, 2}, {1, 2}, {0, 1, 2}, {}};
  for (const auto& closed : cases) {
    std::string what;
    for (int fd : closed) what += std::to_string(fd) + " ";
    EXPECT_EQ(repaired_in_child(closed), 0) << "closed: " << what;
  }
}
