/*
 * Tests IONice, which runs an ionice program on the calling process. A shell script takes the
 * program's place: it appends its arguments to "calls" and exits with the code stored in "rc". A
 * class, named or numbered, becomes -c and its data becomes -n, and -c is passed only as root.
 * Invalid input runs nothing and yields nullopt. The result is 1 or 0 according to the exit code,
 * and nullopt when the program is absent.
 */
#include "Halyard/IONice.hpp"

#include <gtest/gtest.h>

#include "Halyard/Logger.hpp"
#include "TestUtil.hpp"

using halyard_test::slurp;
using halyard_test::spew;
using halyard_test::TempDir;

namespace {

/// A stand-in ionice that records its arguments and exits with the code in
/// the file "rc" (0 when absent).
struct IONiceTest : ::testing::Test {
  TempDir dir;
  void SetUp() override {
    // The script records "$*", so each line in "calls" is the exact argument string. When "rc" is
    // missing, cat fails and the script exits 0.
    spew(dir / "ionice", "#!/bin/sh\necho \"$*\" >>'" + (dir / "calls") + "'\necho 'best-effort: prio 4'\nexit $(cat '" +
                             (dir / "rc") + "' 2>/dev/null || echo 0)\n");
    ::chmod((dir / "ionice").c_str(), 0755);
    Halyard::IONice::PROGRAM = dir / "ionice";
    Halyard::Logger::STD_LOG_FILE = dir / "error_log";  // the warnings for invalid arguments
    Halyard::Logger::clear_singleton_stash();
  }
  void TearDown() override {
    Halyard::IONice::PROGRAM.clear();
    Halyard::Logger::STD_LOG_FILE = saved_log;
    Halyard::Logger::clear_singleton_stash();
  }
  // saved_log is set when the fixture is constructed, before SetUp changes STD_LOG_FILE, so
  // TearDown can restore the original.
  std::string saved_log = Halyard::Logger::STD_LOG_FILE;
  std::string calls() { return slurp(dir / "calls"); }
  std::string pid() { return std::to_string(::getpid()); }
};

}  // namespace

TEST_F(IONiceTest, ClassAndClassDataBecomeOptions) {
  const bool root = ::geteuid() == 0;
  // Named classes map to numbers: best-effort to 2, idle to 3, real time to 1. "keep" and "0"
  // leave the class alone and pass only -n. Data outside 0 to 7, class 4 and unknown names are
  // rejected before anything runs.
  const struct {
    std::string cls;
    int data;
    std::string args;  // as root; "" when nothing may run
  } cases[] = {
      {"best-effort", 4, "-c 2 -n 4 -p "}, {"2", 4, "-c 2 -n 4 -p "}, {"idle", 7, "-c 3 -n 7 -p "},
      {"real time", 0, "-c 1 -n 0 -p "},   {"keep", 4, "-n 4 -p "},    {"0", 4, "-n 4 -p "},
      {"best-effort", 8, ""},              {"best-effort", -1, ""},    {"4", 0, ""},
      {"bogus", 0, ""},                    {"", 0, ""},
  };
  for (const auto& c : cases) {
    ::unlink((dir / "calls").c_str());
    auto result = Halyard::IONice::ionice(c.cls, c.data);
    SCOPED_TRACE("class \"" + c.cls + "\" data " + std::to_string(c.data));
    if (c.args.empty()) {
      EXPECT_EQ(result, std::nullopt);
      EXPECT_EQ(calls(), "") << "nothing runs for invalid arguments";
      continue;
    }
    EXPECT_EQ(result, 1);
    std::string want = c.args + pid() + "\n";
    // Without root, the leading "-c N " is dropped, which is five characters because every valid
    // class here is one digit.
    if (!root && want.starts_with("-c ")) want = want.substr(5);
    EXPECT_EQ(calls(), want);
  }
  ::unlink((dir / "calls").c_str());
  // The numeric overload with class 2 and data 4 gives the same command as "best-effort" with 4.
  EXPECT_EQ(Halyard::IONice::ionice(2, 4), 1);
  EXPECT_EQ(calls(), (root ? "-c 2 -n 4 -p " : "-n 4 -p ") + pid() + "\n");
}

TEST_F(IONiceTest, ResultFollowsTheExitCodeAndAMissingToolIsNoError) {
  EXPECT_EQ(Halyard::IONice::reset(), 1);
  EXPECT_EQ(calls(), "-c 0 -p " + pid() + "\n");
  // get_ionice answers the program's output line without its newline.
  EXPECT_EQ(Halyard::IONice::get_ionice(), "best-effort: prio 4");
  spew(dir / "rc", "1");
  // A nonzero exit gives 0, not nullopt, and that holds for ionice as well.
  EXPECT_EQ(Halyard::IONice::reset(), 0);
  EXPECT_EQ(Halyard::IONice::ionice("idle", 0), 0);

  ::unlink((dir / "calls").c_str());
  // With no program at that path, all three calls answer nullopt and nothing is recorded.
  Halyard::IONice::PROGRAM = dir / "missing";
  EXPECT_EQ(Halyard::IONice::reset(), std::nullopt);
  EXPECT_EQ(Halyard::IONice::ionice("idle", 0), std::nullopt);
  EXPECT_EQ(Halyard::IONice::get_ionice(), std::nullopt);
  EXPECT_EQ(calls(), "");
}
