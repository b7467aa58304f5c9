/*
 * Checks how the default memory limit in MiB is derived from the number of user domains, and how
 * those domains are counted from a file. Both tests replace `Maxmem` globals: the domain-file path
 * and the counting hook. The fixture saves both before the test and puts them back after, so a
 * replaced counter never reaches another test. The table shows one block of 4096 MiB for each
 * started block of ten thousand domains, with one block when the count is unknown.
 */
#include "Halyard/Maxmem.hpp"

#include <gtest/gtest.h>

#include "TestUtil.hpp"

using halyard_test::spew;
using halyard_test::TempDir;

namespace {

// The saved values are taken when the fixture is built, before the test body changes them.
// `TearDown` runs even after a failed expectation, so the restore is not skipped.
struct MaxmemTest : ::testing::Test {
  TempDir dir;
  std::string saved_file = Halyard::Maxmem::USER_DOMAINS_FILE;
  std::function<std::optional<uint64_t>()> saved_count = Halyard::Maxmem::count_user_domains;
  void TearDown() override {
    Halyard::Maxmem::USER_DOMAINS_FILE = saved_file;
    Halyard::Maxmem::count_user_domains = saved_count;
  }
};

}  // namespace

// The limit is 4096 × (domains / 10000 + 1) with integer division. For example, 25000 gives 2 + 1
// = 3 blocks, which is 12288, and 10000 already starts a second block, which is 8192. At
// UINT64_MAX the block count is about 1.8e15, and times 4096 that is about 7.5e18, which still
// fits in 64 bits without wrapping.
TEST_F(MaxmemTest, DefaultGrowsByStartedBlocksOfTenThousandDomains) {
  const struct {
    std::optional<uint64_t> domains;
    uint64_t mib;
  } cases[] = {{std::nullopt, 4096}, {0, 4096},      {9999, 4096},         {10000, 8192},
               {25000, 12288},       {99999, 40960}, {UINT64_MAX, 4096 * (UINT64_MAX / 10000 + 1)}};  // no wrap
  for (const auto& c : cases) {
    // The lambda captures the case by reference, which is only valid because it is called within
    // the same iteration.
    Halyard::Maxmem::count_user_domains = [&] { return c.domains; };
    EXPECT_EQ(Halyard::Maxmem::default_value(), c.mib)
        << "domains " << (c.domains ? std::to_string(*c.domains) : "unknown");
    EXPECT_EQ(Halyard::Maxmem::minimum(), c.mib);
  }
  // A counter that throws is treated like an unknown count and falls back to one block.
  Halyard::Maxmem::count_user_domains = []() -> std::optional<uint64_t> { throw std::runtime_error("broken"); };
  EXPECT_EQ(Halyard::Maxmem::default_value(), 4096u);
}

TEST_F(MaxmemTest, DomainFileCountsDomainLinesOnly) {
  Halyard::Maxmem::USER_DOMAINS_FILE = dir / "userdomains";
  EXPECT_EQ(Halyard::Maxmem::count_user_domains_from_file(), std::nullopt);
  // Only three lines count: example.com, example.org and the last line, which has no trailing
  // newline. The blank line, the whitespace-only line, the comment and the "*" wildcard line are
  // all skipped.
  spew(dir / "userdomains", "example.com: alice\n\n# a comment\n*: nobody\nexample.org: bob\n  \nlast.example: carol");
  EXPECT_EQ(Halyard::Maxmem::count_user_domains_from_file(), 3u);
  // A link in its place is not followed.
  spew(dir / "other", "a.example: x\n");
  ::unlink((dir / "userdomains").c_str());
  // With a symlink in place of the file, the answer is no count, the same as for a missing file.
  ASSERT_EQ(::symlink((dir / "other").c_str(), (dir / "userdomains").c_str()), 0);
  EXPECT_EQ(Halyard::Maxmem::count_user_domains_from_file(), std::nullopt);
}
