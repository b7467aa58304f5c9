/*
 * Tests two groups of FileUtils helpers against a temporary directory. touchfile creates a missing
 * regular file or advances the times of an existing one without touching its content. It refuses
 * directories, symlinks, paths whose parent directories are missing, and the empty path.
 * read_regular_file classifies a path as Ok, Missing or Failed under an optional size limit, and
 * exists answers 1, 0 or a negative error.
 */
#include "Halyard/FileUtils/TouchFile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "Halyard/FileUtils/Read.hpp"
#include "TestUtil.hpp"

namespace fs = std::filesystem;
using Halyard::FileUtils::TouchFile::touchfile;

TEST(TouchFile, CreatesUpdatesAndRefuses) {
  halyard_test::TempDir dir;
  EXPECT_TRUE(touchfile(dir / "new"));
  EXPECT_TRUE(fs::is_regular_file(dir / "new"));

  halyard_test::spew(dir / "old", "keep");
  // The mtime is set back to 1000 seconds after the epoch, so the check below can see that
  // touchfile advanced it.
  struct utimbuf t {1000, 1000};
  ::utime((dir / "old").c_str(), &t);
  EXPECT_TRUE(touchfile(dir / "old"));
  EXPECT_EQ(halyard_test::slurp(dir / "old"), "keep");
  struct stat st {};
  ::stat((dir / "old").c_str(), &st);
  EXPECT_GT(st.st_mtime, 1000);

  fs::create_directory(dir / "adir");
  EXPECT_FALSE(touchfile(dir / "adir"));
  // The link points at a path that does not exist. touchfile must refuse it and must not create
  // the target through the link.
  fs::create_symlink(dir / "target", dir / "link");
  EXPECT_FALSE(touchfile(dir / "link"));
  EXPECT_FALSE(fs::exists(dir / "target"));
  EXPECT_FALSE(touchfile(dir / "missing/dir/file"));
  EXPECT_FALSE(touchfile(""));
}

TEST(FileUtilsRead, AnswersPerKindOfPath) {
  halyard_test::TempDir dir;
  using R = Halyard::FileUtils::ReadResult;
  halyard_test::spew(dir / "file", "text");
  halyard_test::spew(dir / "big", std::string(100, 'x'));
  fs::create_directory(dir / "adir");
  fs::create_symlink(dir / "file", dir / "link");
  ::mkfifo((dir / "fifo").c_str(), 0600);
  // A path below a regular file counts as Missing, like an absent file. A directory, a symlink and
  // a FIFO count as Failed. So does the 100-byte file, because every case here is read with a
  // 50-byte limit.
  struct Case {
    std::string path;
    R::Status status;
  } cases[] = {{dir / "file", R::Ok},    {dir / "missing", R::Missing}, {dir / "file/below", R::Missing},
               {dir / "adir", R::Failed}, {dir / "link", R::Failed},      {dir / "fifo", R::Failed},
               {dir / "big", R::Failed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Halyard::FileUtils::read_regular_file(c.path, 50).status, c.status);
  }
  // Without a limit argument, the whole content is returned.
  EXPECT_EQ(Halyard::FileUtils::read_regular_file(dir / "file").content, "text");
  // exists reports the symlink itself as present. The 5000-character name gives a negative answer,
  // an error distinct from the 0 for absence.
  EXPECT_EQ(Halyard::FileUtils::exists(dir / "link"), 1);
  EXPECT_EQ(Halyard::FileUtils::exists(dir / "missing"), 0);
  EXPECT_LT(Halyard::FileUtils::exists(std::string(5000, 'x')), 0);
}
