/*
 * Tests getbasename against a table of words, and getbin against a fake /proc tree built by
 * FakeProc.
 */
#include "Halyard/Proc/Basename.hpp"

#include <gtest/gtest.h>

#include "FakeProc.hpp"
#include "Halyard/Proc/Bin.hpp"

using Halyard::Proc::Basename::getbasename;
using Halyard::Proc::Bin::getbin;

TEST(Getbasename, Table) {
  struct Case {
    const char* word;
    const char* name;
  } cases[] = {
      {"", ""},
      {"/usr/bin/foo", "foo"},
      {"bin/foo", "bin/foo"},           // relative paths are kept whole
      {"foo", "foo"},
      {"/usr/sbin/", "sbin"},           // last non-empty component
      {"/usr/bin/foo --opt", "foo"},    // only the part before white space
      {" /usr/bin/foo", ""},
      {"/", ""},
  };
  // A word with a leading space gives "", because only the text before the first white space is
  // used.
  for (const auto& c : cases) EXPECT_EQ(getbasename(c.word), c.name) << '"' << c.word << '"';
}

// getbin drops a trailing " (deleted)". A missing link or an empty PID gives "". When the first
// location has no exe link, a link under the "nowhere" directory answers.
TEST(Getbin, ReadsExeLinkAndDropsDeletedMarker) {
  halyard_test::FakeProc proc;
  proc.add({.pid = 400, .exe = "/usr/sbin/mysqld (deleted)"});
  proc.add({.pid = 401, .exe = "/usr/sbin/named"});
  proc.add({.pid = 402});
  EXPECT_EQ(getbin("400"), "/usr/sbin/mysqld");
  EXPECT_EQ(getbin("401"), "/usr/sbin/named");
  EXPECT_EQ(getbin("402"), "");
  EXPECT_EQ(getbin(""), "");
  // The second location answers when the first has no link.
  std::filesystem::create_directories(proc.dir() / "nowhere/402");
  std::filesystem::create_symlink("/opt/x/bin/y", proc.dir() / "nowhere/402/exe");
  EXPECT_EQ(getbin("402"), "/opt/x/bin/y");
}
