#include "Halyard/PwUtils.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "TestUtil.hpp"

using namespace Halyard::PwUtils;

TEST(PwUtils, NormalizeToUid) {
  EXPECT_EQ(normalize_to_uid("root"), 0u);
  EXPECT_EQ(normalize_to_uid("0"), 0u);
  EXPECT_EQ(normalize_to_uid("4000000000"), 4000000000u);  // digits need no account
  EXPECT_FALSE(normalize_to_uid(""));
  EXPECT_FALSE(normalize_to_uid("no-such-user-xyz"));
  EXPECT_FALSE(normalize_to_uid("4294967295"));   // (uid_t)-1 is no owner
  EXPECT_FALSE(normalize_to_uid("99999999999999999999"));
  EXPECT_EQ(name_of_uid(0), "root");
  EXPECT_FALSE(name_of_uid(4000000000u));
}

namespace {
std::string shown(const std::optional<uid_t>& v) { return v ? std::to_string(*v) : "nothing"; }
std::string shown(const std::optional<std::string>& v) { return v ? '"' + *v + '"' : "nothing"; }

// Runs `body(bind)` in a child process; `bind` moves the child into a mount
// namespace of its own and binds `passwd` over /etc/passwd there. Sets
// `problems` to what body found wrong, or to nothing when no such namespace
// can be made here. A child that was never started or never waited for is a
// failure: the empty output of no child at all reads as a pass.
template <typename Body>
void with_private_passwd(const std::string& passwd, Body body, std::optional<std::string>& problems) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0) << "pipe: " << std::strerror(errno);
  const pid_t child = ::fork();
  const int fork_errno = errno;
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
  }
  ASSERT_GE(child, 0) << "fork: " << std::strerror(fork_errno);
  if (child == 0) {
    ::close(out[0]);
    auto bind = [&] {
      // Private first: the bind must never reach the host's namespace.
      if ((::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
        ::_exit(77);
    };
    const std::string problems = body(bind);
    (void)!::write(out[1], problems.data(), problems.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string found;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) found.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child) << "waitpid: " << std::strerror(errno);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) found += " (the child ended abnormally)";
  problems = found;
}
}  // namespace

// The scans ask about the same owners thousands of times: an answer, found
// or not, holds for the process until the cache is cleared, even when the
// database changes meanwhile. The new answers after clearing show that the
// change was seen at all.
TEST(PwUtils, AnswersHoldUntilTheCacheIsCleared) {
  halyard_test::TempDir tmp;
  const auto daemon = normalize_to_uid("daemon");
  ASSERT_TRUE(daemon) << "no account \"daemon\" here";
  constexpr uid_t moved = 3999999998u, added = 3999999999u;
  halyard_test::spew(tmp / "passwd", "root:x:0:0:root:/root:/bin/sh\n"
                                     "daemon:x:" + std::to_string(moved) + ":1::/:/usr/sbin/nologin\n"
                                     "halyard-renamed:x:" + std::to_string(*daemon) + ":1::/:/usr/sbin/nologin\n"
                                     "halyard-added:x:" + std::to_string(added) + ":1::/:/usr/sbin/nologin\n");
  // Each question with its answer before the change (and, cached, after it)
  // and once the cache is cleared.
  const std::string was = std::to_string(*daemon);
  const struct {
    std::string what;
    std::function<std::string()> ask;
    std::string before, cleared;
  } questions[] = {
      {"uid of daemon", [] { return shown(normalize_to_uid("daemon")); }, was, std::to_string(moved)},
      {"name of uid " + was, [&] { return shown(name_of_uid(*daemon)); }, "\"daemon\"", "\"halyard-renamed\""},
      {"uid of halyard-added", [] { return shown(normalize_to_uid("halyard-added")); }, "nothing",
       std::to_string(added)},
      {"name of uid " + std::to_string(added), [] { return shown(name_of_uid(added)); }, "nothing",
       "\"halyard-added\""},
  };
  std::optional<std::string> problems;
  auto body = [&](auto bind) {
    std::string found;
    auto ask_all = [&](const char* when, bool cleared) {
      for (const auto& q : questions) {
        const std::string got = q.ask(), want = cleared ? q.cleared : q.before;
        if (got != want) found += q.what + " " + when + ": " + got + ", expected " + want + "\n";
      }
    };
    clear_cache();
    ask_all("before the change", false);
    bind();
    ask_all("after the change", false);
    clear_cache();
    ask_all("after clearing the cache", true);
    return found;
  };
  ASSERT_NO_FATAL_FAILURE(with_private_passwd(tmp / "passwd", body, problems));
  if (!problems) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(*problems, "");
}
