/*
 * Tests the process-limit code on a pretend process: memory, address-space and core limits read
 * from the configuration, the coredump setting, the open-files maximum, how failures are
 * collected, raising to a minimum, saving and restoring, and unsetting. The fixture points every
 * global hook at lambdas over its own fields, so each case steers the code by filling those
 * fields. TearDown puts the real hooks back so later tests see the real calls and paths. Each case
 * resets the fields it reads, because the fixture's state persists across a loop's iterations.
 */
#include "Halyard/Rlimit.hpp"

#include <gtest/gtest.h>

#include <set>

#include "Halyard/Config/HyConfGuard.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/Maxmem.hpp"
#include "Halyard/Rlimit/Unset.hpp"
#include "TestUtil.hpp"

namespace R = Halyard::Rlimit;
using halyard_test::spew;
using halyard_test::TempDir;

namespace {

constexpr rlim_t INF = RLIM_INFINITY;
// Bytes in one GiB. The configured maxmem is in MiB and is multiplied by 1048576, so "8192" gives
// 8 * GiB.
constexpr rlim_t GiB = 1073741824;

/// The limits of a pretend process: nothing here touches the real ones.
struct RlimitTest : ::testing::Test {
  TempDir dir;
  Halyard::Config::LoadHyConf::ConfigMap conf;
  // The count that count_user_domains reports. The default memory limit grows with it: 1 domain
  // gives 4 GiB and 25000 give 12884901888, which is 12 GiB.
  uint64_t domains = 1;
  // The pretend process's limits, as (soft, hard) by resource name. A name missing here makes
  // sys_getrlimit throw, so a test can make a limit unreadable by leaving it out.
  std::map<std::string, std::pair<rlim_t, rlim_t>> limits;
  // Names in the order successful sets ran. A refused set throws before it is recorded.
  std::vector<std::string> set_order;
  std::set<std::string> refuse;  // resources whose setrlimit fails
  std::vector<std::string> warnings;

  void SetUp() override {
    // Each call returns a new shared copy of conf, so a change to conf between calls is seen by
    // the next call.
    R::load_config = [this] { return std::make_shared<const Halyard::Config::LoadHyConf::ConfigMap>(conf); };
    Halyard::Maxmem::count_user_domains = [this] { return std::optional<uint64_t>(domains); };
    R::sys_getrlimit = [this](std::string_view name) {
      auto it = limits.find(std::string(name));
      if (it == limits.end()) throw Halyard::Exception::create_raw("Generic", "no such limit");
      return it->second;
    };
    R::sys_setrlimit = [this](std::string_view name, rlim_t soft, rlim_t hard) {
      if (refuse.count(std::string(name)))
        throw Halyard::Exception::create_raw("Generic", "setrlimit(" + std::string(name) + ") failed: refused");
      // The soft and hard values are stored without any soft-above-hard or privilege check. The
      // tests then see exactly what the code asked for.
      limits[std::string(name)] = {soft, hard};
      set_order.emplace_back(name);
      return true;
    };
    R::report_warning = [this](const std::string& w) { warnings.push_back(w); };
    R::NR_OPEN_FILE = dir / "nr_open";
  }
  // The hooks are process-wide globals, so leaving them pointed at this fixture would feed every
  // later test its fields.
  void TearDown() override {
    R::load_config = Halyard::Config::LoadHyConf::loadhyconf_not_copy;
    R::sys_getrlimit = Halyard::Sys::Rlimit::getrlimit;
    R::sys_setrlimit = Halyard::Sys::Rlimit::setrlimit;
    R::report_warning = nullptr;
    R::NR_OPEN_FILE = "/proc/sys/fs/nr_open";
    Halyard::Maxmem::count_user_domains = Halyard::Maxmem::count_user_domains_from_file;
  }
  // A limit whose soft and hard values are equal, as set_rlimit sets them.
  std::pair<rlim_t, rlim_t> both(rlim_t v) { return {v, v}; }
};

}  // namespace

TEST_F(RlimitTest, MemoryLimitFromTheConfiguration) {
  const struct {
    const char* maxmem;  // nullptr: absent
    const char* coredump;
    uint64_t domains;
    rlim_t memory;
    rlim_t core;
    bool warns;
  } cases[] = {
      {nullptr, "", 25000, 12884901888ull, 0, false},   // the default grows with the domains
      {nullptr, "", 1, 4 * GiB, 0, false},
      {"1024", "", 1, 4 * GiB, 0, false},                // below the default: the default
      {"8192", "", 1, 8 * GiB, 0, false},
      {"8192", "1", 1, 8 * GiB, 8 * GiB, false},         // cores as large as the memory limit
      {"0", "", 1, INF, 0, false},                       // 0: unlimited
      {"0", "1", 1, INF, INF, false},
      {"", "", 1, INF, 0, false},                        // a false value counts as 0
      {" 8192 ", "", 1, 8 * GiB, 0, false},
      {"abc", "", 1, 4 * GiB, 0, true},                  // not a number: the default, with a warning
      {"12abc", "", 1, 4 * GiB, 0, true},
      {"-5", "", 1, 4 * GiB, 0, true},
      {"8192.0", "", 25000, 12884901888ull, 0, true},
      {"17592186044415", "", 1, 17592186044415ull * 1048576, 0, false},  // the largest that fits
      {"17592186044416", "", 1, 4 * GiB, 0, true},                       // MiB * 1048576 would wrap to 0
      {"17592186044417", "", 1, 4 * GiB, 0, true},                       // ... or to 1 MiB
      {"99999999999999999999999", "", 1, 4 * GiB, 0, true},              // beyond 64 bits
  };
  // Every input the code reads is reset here, including coredump. An empty coredump counts as off,
  // so CORE is expected to be 0 unless the case says "1".
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("maxmem=") + (c.maxmem ? "\"" + std::string(c.maxmem) + "\"" : "absent") +
                 " coredump=" + c.coredump + " domains=" + std::to_string(c.domains));
    conf.clear();
    if (c.maxmem) conf["maxmem"] = c.maxmem;
    conf["coredump"] = c.coredump;
    domains = c.domains;
    limits.clear();
    warnings.clear();
    // The return is 1 when every set succeeded. A bad maxmem only warns and falls back to the
    // default, so it still returns 1.
    EXPECT_EQ(R::set_rlimit(), 1);
    // RSS and AS always get the same memory limit. CORE gets that limit only when coredump is on.
    EXPECT_EQ(limits["RSS"], both(c.memory));
    EXPECT_EQ(limits["AS"], both(c.memory));
    EXPECT_EQ(limits["CORE"], both(c.core));
    EXPECT_EQ(!warnings.empty(), c.warns) << (warnings.empty() ? "" : warnings[0]);
  }
}

// The configuration's validation rewrote "9000 " to the default while the
// limits used 9000, turned values too large to hold into the default while
// the limits made them unlimited, and later replaced every value it could
// not read by the smallest limit, in the file too. Whatever the value, the
// validation keeps it and the limit is what the limits' own reading gives.
TEST_F(RlimitTest, MaxmemTheValidationKeepsWhateverTheAdministratorWrote) {
  using Halyard::Config::HyConfGuard;
  // Blanks, signs, fractions, exponents and values past 64 bits all appear here. Each must survive
  // validation unchanged.
  const char* values[] = {"9000", "9000 ", " 9000", "\t9000\r", "0", "", "1024", "17592186044415",
                          "8192.0", "-1", "+5", "abc", "1e3", "17592186044416", "99999999999999999999999"};
  for (const char* value : values) {
    SCOPED_TRACE(std::string("maxmem=\"") + value + "\"");
    conf = {{"maxmem", value}};
    // The limit is read from the raw map, before validation, to compare with the one read after
    // it.
    const rlim_t before = R::get_server_setting_or_default().limit;
    // memory_only is cleared right after g is built, so the guard must take its map while it is
    // being constructed.
    HyConfGuard::memory_only = std::make_shared<const Halyard::Config::ConfigMap>(conf);
    HyConfGuard g;
    HyConfGuard::memory_only.reset();
    g.validate_keys();
    EXPECT_EQ(g.data->at("maxmem"), value);
    EXPECT_FALSE(g.changed);
    // Reading the limit from the validated map must give the same result as before. Validation may
    // change neither the text nor its meaning.
    conf = *g.data;
    EXPECT_EQ(R::get_server_setting_or_default().limit, before);
  }
}

// "coredump=0 " (a trailing blank) read as true: every root daemon could
// then write core files as large as its memory, secrets included. Later
// "00", "-0", "0.0", "\"0\"", "0 # off", "none" and "disabled" did the same:
// anything but a few spellings of off counted as on.
TEST_F(RlimitTest, CoredumpIsOnOnlyForAValueKnownToMeanOn) {
  enum Reading { OFF, ON, UNKNOWN };  // UNKNOWN: off, with a warning
  const struct {
    const char* value;
    Reading reading;
  } cases[] = {
      {"", OFF},          {"0", OFF},         {"0 ", OFF},       {" 0", OFF},       {"\t0\r", OFF},
      {"   ", OFF},       {"00", OFF},        {"no", OFF},       {"No", OFF},       {"false", OFF},
      {"FALSE ", OFF},    {"off", OFF},       {" Off", OFF},
      {"1", ON},          {" 1 ", ON},        {"yes", ON},       {"YES", ON},       {"on", ON},
      {"True\t", ON},     {"2", ON},          {"01", ON},
      {"-0", UNKNOWN},    {"+0", UNKNOWN},    {"0.0", UNKNOWN},  {"\"0\"", UNKNOWN}, {"'0'", UNKNOWN},
      {"0 # off", UNKNOWN}, {"none", UNKNOWN}, {"disabled", UNKNOWN}, {"n", UNKNOWN}, {"y", UNKNOWN},
      {"-1", UNKNOWN},    {"1.0", UNKNOWN},   {"o n", UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("coredump=\"") + c.value + "\"");
    // coredump_setting gives nullopt for a spelling it does not know. coredump_allowed folds that
    // into false, so only a known "on" allows cores.
    const std::optional<bool> read = R::coredump_setting(c.value);
    EXPECT_EQ(read, c.reading == UNKNOWN ? std::nullopt : std::optional<bool>(c.reading == ON));
    EXPECT_EQ(R::coredump_allowed(c.value), c.reading == ON);
    conf = {{"maxmem", "8192"}, {"coredump", c.value}};
    limits.clear();
    warnings.clear();
    EXPECT_EQ(R::set_rlimit(), 1);
    // With maxmem "8192", an on setting lets cores be as large as the memory limit, 8 GiB;
    // otherwise CORE is 0.
    EXPECT_EQ(limits["CORE"], both(c.reading == ON ? 8 * GiB : 0));
    // An unknown spelling gives exactly one warning. That warning quotes the value and says cores
    // stay off.
    ASSERT_EQ(warnings.size(), c.reading == UNKNOWN ? 1u : 0u);
    if (c.reading == UNKNOWN) {
      EXPECT_NE(warnings[0].find(std::string("coredump=\"") + c.value + "\""), std::string::npos) << warnings[0];
      EXPECT_NE(warnings[0].find("core dumps stay off"), std::string::npos) << warnings[0];
    }
  }
}

TEST_F(RlimitTest, ExplicitLimitAndNames) {
  conf["coredump"] = "1";
  // An explicit limit overrides maxmem. With coredump on, CORE follows that limit too.
  EXPECT_EQ(R::set_rlimit(6 * GiB), 1);
  EXPECT_EQ(limits["AS"], both(6 * GiB));
  EXPECT_EQ(limits["CORE"], both(6 * GiB));
  EXPECT_EQ(R::set_rlimit_to_infinity(), 1);
  EXPECT_EQ(limits["RSS"], both(INF));
  EXPECT_EQ(limits["CORE"], both(INF));
  // CORE is set after RSS and AS.
  EXPECT_EQ(set_order.back(), "CORE");
}

// The core limit once followed whatever resource was being set: raising the
// open files to the maximum limited cores to about 1 MiB.
TEST_F(RlimitTest, OpenFilesMaximumLeavesTheCoreLimitToTheMemorySetting) {
  conf["coredump"] = "1";
  spew(dir / "nr_open", "524288\n");
  // NOFILE takes the nr_open value as both soft and hard. CORE comes from the memory setting, here
  // the one-domain default of 4 GiB, while AS is never set.
  EXPECT_EQ(R::set_open_files_to_maximum(), 1);
  EXPECT_EQ(limits["NOFILE"], both(524288));
  EXPECT_EQ(limits["CORE"], both(4 * GiB));
  EXPECT_EQ(limits.count("AS"), 0u);

  // An empty file, text that is not a number, or a zero maximum all give NR_OPEN_FALLBACK.
  for (const char* unusable : {"", "junk\n", "0\n"}) {
    spew(dir / "nr_open", unusable);
    EXPECT_EQ(R::set_open_files_to_maximum(), 1);
    EXPECT_EQ(limits["NOFILE"], both(R::NR_OPEN_FALLBACK)) << "nr_open \"" << unusable << "\"";
  }
  ::unlink((dir / "nr_open").c_str());
  // With the file removed and coredump empty, NOFILE still falls back to NR_OPEN_FALLBACK and CORE
  // becomes 0.
  conf["coredump"] = "";
  EXPECT_EQ(R::set_open_files_to_maximum(), 1);
  EXPECT_EQ(limits["NOFILE"], both(R::NR_OPEN_FALLBACK));
  EXPECT_EQ(limits["CORE"], both(0));
}

TEST_F(RlimitTest, FailuresAreCollectedIntoOneWarningAndTheRestIsSet) {
  refuse = {"AS"};
  // One refused resource makes the result 0, yet RSS and CORE are still set.
  EXPECT_EQ(R::set_rlimit(INF), 0);
  EXPECT_EQ(limits["RSS"], both(INF));
  EXPECT_EQ(limits["CORE"], both(0));
  ASSERT_EQ(warnings.size(), 1u);
  const std::string& w = warnings[0];
  // The warning names the resource, this process's id, the value asked for (INF written as
  // "unlimited") and the error text. It has no trailing newline.
  EXPECT_NE(w.find("AS"), std::string::npos) << w;
  EXPECT_NE(w.find("process " + std::to_string(::getpid())), std::string::npos) << w;
  EXPECT_NE(w.find("unlimited"), std::string::npos) << w;
  EXPECT_NE(w.find("refused"), std::string::npos) << w;
  EXPECT_NE(w.back(), '\n');

  refuse = {"AS", "CORE"};
  warnings.clear();
  EXPECT_EQ(R::set_rlimit(), 0);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("CORE"), std::string::npos);
  // Failures are joined by newlines into one warning, so two failures give one warning of two
  // lines.
  EXPECT_NE(warnings[0].find('\n'), std::string::npos) << "two failures, one warning of two lines";
}

TEST_F(RlimitTest, MinimumRaisesLowLimitsAndNeverLowersAnUnlimitedHardLimit) {
  limits["RSS"] = {1 * GiB, INF};
  limits["AS"] = {1 * GiB, 2 * GiB};
  // Any soft limit below the minimum is raised to it, and so is any hard limit below it. An
  // unlimited hard limit stays: RSS {1 GiB, INF} becomes {4 GiB, INF}, and AS {1 GiB, 2 GiB}
  // becomes 4 GiB for both.
  EXPECT_EQ(R::set_min_rlimit(4 * GiB), 1);
  EXPECT_EQ(limits["RSS"], std::make_pair(4 * GiB, INF));
  EXPECT_EQ(limits["AS"], both(4 * GiB));

  // set_order is cleared so the next call can be shown to set nothing at all.
  set_order.clear();
  limits["RSS"] = {8 * GiB, INF};
  limits["AS"] = {INF, INF};
  EXPECT_EQ(R::set_min_rlimit(4 * GiB), 1);
  EXPECT_TRUE(set_order.empty()) << "limits above the minimum are left alone";
  // set_min_rlimit never touches CORE.
  EXPECT_EQ(limits.count("CORE"), 0u);
}

TEST_F(RlimitTest, SaveAndRestore) {
  limits = {{"RSS", {1, 2}}, {"AS", {3, 4}}, {"CORE", {0, INF}}, {"NOFILE", {5, 6}}};
  auto saved = R::get_current_rlimits();
  // Only RSS, AS and CORE are saved; NOFILE is left out.
  EXPECT_EQ(saved, (R::Limits{{"RSS", {1, 2}}, {"AS", {3, 4}}, {"CORE", {0, INF}}}));
  limits.clear();
  EXPECT_EQ(R::restore_rlimits(saved), 1);
  EXPECT_EQ(limits["AS"], std::make_pair(rlim_t{3}, rlim_t{4}));
  EXPECT_EQ(limits["CORE"], std::make_pair(rlim_t{0}, INF));

  limits.clear();
  // An entry with three values or with one is skipped. The well-formed RSS is still restored, the
  // result is 0, and one warning names both skipped entries.
  EXPECT_EQ(R::restore_rlimits({{"AS", {1, 2, 3}}, {"RSS", {7, 8}}, {"CORE", {9}}}), 0);
  EXPECT_EQ(limits["RSS"], std::make_pair(rlim_t{7}, rlim_t{8}));
  EXPECT_EQ(limits.count("AS"), 0u);
  EXPECT_EQ(limits.count("CORE"), 0u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("AS"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("CORE"), std::string::npos) << warnings[0];
}

TEST_F(RlimitTest, UnsetAppliesTheConfiguredLimitsAndNeverRaises) {
  conf["maxmem"] = "8192";
  Halyard::Rlimit::Unset::unset_rlimits();
  // Unsetting applies the configured 8 GiB to RSS and AS, and gives CORE 0 because coredump is
  // absent.
  EXPECT_EQ(limits["RSS"], both(8 * GiB));
  EXPECT_EQ(limits["AS"], both(8 * GiB));
  EXPECT_EQ(limits["CORE"], both(0));

  // From here on every step fails: the configuration cannot be read, every set is refused, and
  // then sys_setrlimit throws bad_alloc and the warning sink itself throws. unset_rlimits must
  // absorb all of these.
  R::load_config = []() -> std::shared_ptr<const Halyard::Config::LoadHyConf::ConfigMap> {
    throw Halyard::Exception::create_raw("Generic", "configuration unreadable");
  };
  refuse = {"RSS", "AS", "CORE"};
  EXPECT_NO_THROW(Halyard::Rlimit::Unset::unset_rlimits());
  R::sys_setrlimit = [](std::string_view, rlim_t, rlim_t) -> bool { throw std::bad_alloc(); };
  R::report_warning = [](const std::string&) { throw std::runtime_error("no log"); };
  EXPECT_NO_THROW(Halyard::Rlimit::Unset::unset_rlimits());
}
