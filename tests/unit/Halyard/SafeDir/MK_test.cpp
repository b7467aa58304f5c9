/*
 * Checks safemkdir, which creates each missing level of a directory path. The new levels get
 * exactly the requested mode under a restrictive umask, existing directories keep their own mode,
 * and a non-directory in the path makes it fail with ENOTDIR.
 */
#include "Halyard/SafeDir/MK.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "TestUtil.hpp"

namespace Halyard::SafeDir::MK {
namespace {

using halyard_test::file_mode;
using halyard_test::TempDir;

TEST(SafeMkdir, CreatesEveryMissingLevelWithTheModeWhateverTheUmask) {
  TempDir dir;
  // Umask 0277 would turn a plain mkdir with 0700 into 0500, so reading 0700 on every level shows
  // that safemkdir applies the mode itself.
  const mode_t saved = ::umask(0277);
  const bool made = safemkdir(dir / "a/b/c", 0700);
  ::umask(saved);
  ASSERT_TRUE(made);
  for (const char* level : {"a", "a/b", "a/b/c"}) EXPECT_EQ(file_mode(dir / level), 0700u) << level;
}

TEST(SafeMkdir, ExistingDirectoriesKeepTheirMode) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "open").c_str(), 0755), 0);
  // mkdir's mode is masked by the umask, so chmod pins it to exactly 0755.
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0755), 0);
  EXPECT_TRUE(safemkdir(dir / "open", 0700));
  EXPECT_TRUE(safemkdir(dir / "open/", 0700));
  EXPECT_EQ(file_mode(dir / "open"), 0755u);
}

TEST(SafeMkdir, FailsWhenSomethingElseIsInTheWay) {
  TempDir dir;
  halyard_test::spew(dir / "file", "");
  // Cleared first so that ENOTDIR can only come from this call.
  errno = 0;
  EXPECT_FALSE(safemkdir(dir / "file", 0700));
  EXPECT_EQ(errno, ENOTDIR);
  errno = 0;
  EXPECT_FALSE(safemkdir(dir / "file/sub", 0700));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(safemkdir("", 0700));
}

}  // namespace
}  // namespace Halyard::SafeDir::MK
