/*
 * Tests Inherited, which compares the caller's capability bounding set and no-new-privs flag with
 * boot's, as given by PID 1. When the caller holds less, it refuses with a message naming what is
 * missing. parse_status keeps a field only when its value is fully understood. refusal stays
 * silent when either side is unknown or the caller holds at least as much as boot. cannot_undo
 * reads the three files named by the path variables. When PID 1's status is unreadable, it takes
 * boot to hold every capability up to the number in cap_last_cap.
 */
#include "Halyard/Inherited.hpp"

#include <gtest/gtest.h>

#include <string>

#include "TestUtil.hpp"

namespace I = Halyard::Inherited;

namespace {

constexpr uint64_t ALL = 0x1ffffffffffull;                 // capabilities 0 to 40
constexpr uint64_t NET_BIND_SERVICE = uint64_t{1} << 10;
constexpr uint64_t SYS_RESOURCE = uint64_t{1} << 24;

std::string status(const std::string& capbnd, const std::string& nnp) {
  // Builds a status text of "Field:\tvalue" lines in which only CapBnd and NoNewPrivs vary.
  return "Name:\trestartsrv\nCapInh:\t0000000000000000\nCapBnd:\t" + capbnd + "\nCapAmb:\t0000000000000000\n" +
         "NoNewPrivs:\t" + nnp + "\nSeccomp:\t0\n";
}

TEST(Inherited, StatusFieldsAreReadOnlyWhenWhollyUnderstood) {
  // CapBnd must be plain hex of at most 64 bits, and NoNewPrivs must be exactly "0" or "1". Each
  // of these leaves the field unknown: 65 bits, a sign, a 0x prefix, an empty value, a leading
  // zero on the flag, a misspelled field name, or an empty text.
  const struct {
    std::string text;
    std::optional<uint64_t> cap;
    std::optional<bool> nnp;
  } cases[] = {
      {status("000001ffffffffff", "0"), ALL, false},
      {status("000001fffffffbff", "1"), ALL & ~NET_BIND_SERVICE, true},
      {status("0000000000000000", "0"), 0, false},
      {"CapBnd:\tffffffffffffffff\nNoNewPrivs:\t0\n", ~uint64_t{0}, false},
      {"CapBnd:\t1ffffffffffffffff\nNoNewPrivs:\t2\n", std::nullopt, std::nullopt},  // 65 bits; not a flag
      {"CapBnd:\t-1\nNoNewPrivs:\t01\n", std::nullopt, std::nullopt},
      {"CapBnd:\t0x1ff\nNoNewPrivs:\t\n", std::nullopt, std::nullopt},
      {"CapBndX:\t1ff\nNoNewPrivsY:\t1\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const I::Status s = I::parse_status(c.text);
    EXPECT_EQ(s.cap_bounding, c.cap);
    EXPECT_EQ(s.no_new_privs, c.nnp);
  }
}

// `setpriv --bounding-set -net_bind_service` or `--no-new-privs` around a
// restart stopped the working daemon; the one started in its place could
// not bind port 80 (or gain its users' privileges), and the service stayed
// down.
TEST(Inherited, WhatNoProcessCanGiveBackIsRefusedByName) {
  // A refusal names every capability that boot has and the caller lacks, and NoNewPrivs when only
  // the caller has it set. A capability without a known name is called "capability N". Holding
  // more than boot, or both sides lacking the same thing, is no refusal.
  const struct {
    const char* what;
    I::Status own, boot;
    std::vector<std::string> named;  // empty: no refusal
  } cases[] = {
      {"as at boot", {ALL, false}, {ALL, false}, {}},
      {"one capability missing", {ALL & ~NET_BIND_SERVICE, false}, {ALL, false}, {"lacks cap_net_bind_service,"}},
      {"two missing",
       {ALL & ~NET_BIND_SERVICE & ~SYS_RESOURCE, false},
       {ALL, false},
       {"lacks cap_net_bind_service, cap_sys_resource, which"}},
      {"missing at boot too (a container)", {ALL & ~SYS_RESOURCE, false}, {ALL & ~SYS_RESOURCE, false}, {}},
      {"more than at boot", {ALL, false}, {ALL & ~SYS_RESOURCE, false}, {}},
      {"a capability past the names known", {ALL, false}, {ALL | (uint64_t{1} << 45), false}, {"capability 45"}},
      {"no new privileges", {ALL, true}, {ALL, false}, {"no-new-privileges set (NoNewPrivs)"}},
      {"no new privileges at boot too", {ALL, true}, {ALL, true}, {}},
      {"both", {ALL & ~NET_BIND_SERVICE, true}, {ALL, false}, {"cap_net_bind_service", "NoNewPrivs"}},
      {"own status unknown", {std::nullopt, std::nullopt}, {ALL, false}, {}},
      {"boot's unknown", {0, false}, {std::nullopt, false}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = I::refusal(c.own, c.boot);
    ASSERT_EQ(r.has_value(), !c.named.empty()) << r.value_or("");
    if (!r) continue;
    for (const auto& n : c.named) EXPECT_NE(r->find(n), std::string::npos) << *r;
    // Every refusal also says that nothing was done and how to retry.
    EXPECT_NE(r->find("nothing was stopped or started"), std::string::npos) << *r;
    EXPECT_NE(r->find("Run it again from a root shell without these restrictions"), std::string::npos) << *r;
  }
}

TEST(Inherited, WithoutPid1sStatusBootHasEveryCapabilityTheKernelKnows) {
  halyard_test::TempDir dir;
  const std::string saved[] = {I::OWN_STATUS_FILE, I::INIT_STATUS_FILE, I::CAP_LAST_CAP_FILE};
  // The three path variables are process-wide, so they are saved first and restored at the end of
  // the test.
  I::OWN_STATUS_FILE = dir / "own";
  I::INIT_STATUS_FILE = dir / "missing";
  I::CAP_LAST_CAP_FILE = dir / "cap_last_cap";
  // With cap_last_cap set to 40, boot is taken to hold capabilities 0 to 40, which is ALL.
  halyard_test::spew(I::CAP_LAST_CAP_FILE, "40\n");
  halyard_test::spew(I::OWN_STATUS_FILE, status("000001ffffffffff", "0"));
  EXPECT_EQ(I::cannot_undo(), std::nullopt);
  halyard_test::spew(I::OWN_STATUS_FILE, status("000000ffffffffff", "0"));
  // This status differs from ALL only in capability 40, which the message names
  // cap_checkpoint_restore.
  EXPECT_NE(I::cannot_undo().value_or("").find("lacks cap_checkpoint_restore,"), std::string::npos);
  halyard_test::spew(I::OWN_STATUS_FILE, status("000001ffffffffff", "1"));
  EXPECT_NE(I::cannot_undo().value_or("").find("NoNewPrivs"), std::string::npos);
  // PID 1's status, when readable, is what boot gives.
  halyard_test::spew(dir / "init", status("000000ffffffffff", "0"));
  I::INIT_STATUS_FILE = dir / "init";
  // PID 1 lacks capability 40 as well, so the caller holding the same set is no refusal.
  halyard_test::spew(I::OWN_STATUS_FILE, status("000000ffffffffff", "0"));
  EXPECT_EQ(I::cannot_undo(), std::nullopt);
  I::OWN_STATUS_FILE = saved[0];
  I::INIT_STATUS_FILE = saved[1];
  I::CAP_LAST_CAP_FILE = saved[2];
}

}  // namespace
