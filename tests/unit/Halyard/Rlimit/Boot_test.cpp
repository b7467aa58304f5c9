#include "Halyard/Rlimit/Boot.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <set>
#include <vector>

#include "Halyard/Exception.hpp"
#include "Halyard/Rlimit.hpp"
#include "TestUtil.hpp"

namespace R = Halyard::Rlimit;
namespace B = Halyard::Rlimit::Boot;
using halyard_test::spew;
using halyard_test::TempDir;

namespace {

constexpr rlim_t INF = RLIM_INFINITY;
using Pair = std::pair<rlim_t, rlim_t>;

// A line as the kernel writes it.
std::string line(const char* label, const char* soft, const char* hard, const char* unit = "") {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%-25s %-20s %-20s %-10s\n", label, soft, hard, unit);
  return buf;
}

const std::string HEADER = line("Limit", "Soft Limit", "Hard Limit", "Units");

// PID 1 of a Debian 12 server under systemd 252.
const std::string INIT_LIMITS =
    HEADER + line("Max cpu time", "unlimited", "unlimited", "seconds") +
    line("Max file size", "unlimited", "unlimited", "bytes") +
    line("Max data size", "unlimited", "unlimited", "bytes") + line("Max stack size", "8388608", "unlimited", "bytes") +
    line("Max core file size", "0", "unlimited", "bytes") +
    line("Max resident set", "unlimited", "unlimited", "bytes") + line("Max processes", "63362", "63362", "processes") +
    line("Max open files", "1073741816", "1073741816", "files") +
    line("Max locked memory", "8388608", "8388608", "bytes") +
    line("Max address space", "unlimited", "unlimited", "bytes") +
    line("Max file locks", "unlimited", "unlimited", "locks") + line("Max pending signals", "63362", "63362", "signals") +
    line("Max msgqueue size", "819200", "819200", "bytes") + line("Max nice priority", "0", "0") +
    line("Max realtime priority", "0", "0") + line("Max realtime timeout", "unlimited", "unlimited", "us");

TEST(RlimitBoot, ParsesProcLimitsAndDropsWhatItDoesNotUnderstand) {
  {
    const B::Limits all = B::parse_proc_limits(INIT_LIMITS);
    EXPECT_EQ(all.size(), 16u) << "every kernel label is known";
    EXPECT_EQ(all.at("NPROC"), Pair(63362, 63362));
    EXPECT_EQ(all.at("NOFILE"), Pair(1073741816, 1073741816));
    EXPECT_EQ(all.at("STACK"), Pair(8388608, INF));
    EXPECT_EQ(all.at("RTTIME"), Pair(INF, INF));
    EXPECT_EQ(all.at("RTPRIO"), Pair(0, 0)) << "no unit: the line ends after the values";
  }
  const struct {
    std::string text;
    std::optional<Pair> nproc;  // nothing: the line is left out
  } cases[] = {
      {line("Max processes", "unlimited", "unlimited", "processes"), Pair(INF, INF)},
      {line("Max processes", "100", "unlimited"), Pair(100, INF)},
      {"Max processes\t7\t8", Pair(7, 8)},
      {line("Max processes", "200", "100"), std::nullopt},                       // soft above hard
      {line("Max processes", "-1", "100"), std::nullopt},
      {line("Max processes", "0x10", "100"), std::nullopt},
      {line("Max processes", "1e9", "1e9"), std::nullopt},
      {line("Max processes", "18446744073709551615", "18446744073709551615"), std::nullopt},  // RLIM_INFINITY as digits
      {line("Max processes", "99999999999999999999999", "1"), std::nullopt},   // beyond 64 bits
      {line("Max processes", "Unlimited", "unlimited"), std::nullopt},
      {"Max processes 100\n", std::nullopt},                                    // the hard limit missing
      {"Max processes 100 100 processes and more\n", Pair(100, 100)},          // what follows is not read
      {"Max processes 100 100\r\n", std::nullopt},
      {"Max processesX 1 2\n", std::nullopt},                                   // not a label
      {" Max processes 1 2\n", std::nullopt},
      {line("Max processes", "10", "10") + line("Max processes", "20", "20"), std::nullopt},  // listed twice
      {line("Max processes", "10", "10") + line("Max processes", "x", "20"), std::nullopt},
      {"", std::nullopt},
      {std::string("Max processes 5\0 5\n", 19), std::nullopt},
  };
  for (const auto& c : cases) {
    const B::Limits got = B::parse_proc_limits(c.text);
    auto it = got.find("NPROC");
    if (c.nproc) {
      ASSERT_NE(it, got.end()) << c.text;
      EXPECT_EQ(it->second, *c.nproc) << c.text;
    } else {
      EXPECT_EQ(it, got.end()) << c.text;
    }
  }
}

/// The limits of a pretend process: nothing here touches the real ones.
/// Resources a case does not name are unlimited, except open files and
/// processes, which are unreadable then.
struct RlimitBootTest : ::testing::Test {
  TempDir dir;
  std::map<std::string, Pair> limits;
  bool privileged = true;  // may raise a hard limit
  std::vector<std::string> warnings;

  void SetUp() override {
    R::sys_getrlimit = [this](std::string_view name) {
      auto it = limits.find(std::string(name));
      if (it != limits.end()) return it->second;
      if (name == "NOFILE" || name == "NPROC") throw Halyard::Exception::create_raw("Generic", "no such limit");
      return Pair(INF, INF);
    };
    R::sys_setrlimit = [this](std::string_view name, rlim_t soft, rlim_t hard) {
      Pair& now = limits.try_emplace(std::string(name), Pair(INF, INF)).first->second;
      if (soft > hard || (hard > now.second && !privileged))
        throw Halyard::Exception::create_raw("Generic", "setrlimit failed: Operation not permitted");
      now = {soft, hard};
      return true;
    };
    R::report_warning = [this](const std::string& w) { warnings.push_back(w); };
    R::NR_OPEN_FILE = dir / "nr_open";
    B::INIT_LIMITS_FILE = dir / "init_limits";
    spew(R::NR_OPEN_FILE, "1048576\n");
    spew(B::INIT_LIMITS_FILE, INIT_LIMITS);
  }
  void TearDown() override {
    R::sys_getrlimit = Halyard::Sys::Rlimit::getrlimit;
    R::sys_setrlimit = Halyard::Sys::Rlimit::setrlimit;
    R::report_warning = nullptr;
    R::NR_OPEN_FILE = "/proc/sys/fs/nr_open";
    B::INIT_LIMITS_FILE = "/proc/1/limits";
  }
};

TEST_F(RlimitBootTest, BootValuesComeFromInitAndFixedDefaultsWithinTheKernelMaximum) {
  const struct {
    const char* what;
    std::optional<std::string> init;  // nothing: no file
    std::string nr_open;
    Pair nofile, nproc;
  } cases[] = {
      // PID 1's own open-files limit is no service's: the manager's default is.
      {"a server", INIT_LIMITS, "1073741816\n", {1024, 524288}, {63362, 63362}},
      {"no PID 1 limits", std::nullopt, "1048576", {1024, 524288}, {16384, 16384}},
      {"unlimited processes", line("Max processes", "unlimited", "unlimited"), "1048576", {1024, 524288}, {INF, INF}},
      {"hostile processes line", line("Max processes", "5", "-5"), "1048576", {1024, 524288}, {16384, 16384}},
      {"garbage", "\x01\x02 not limits at all", "1048576", {1024, 524288}, {16384, 16384}},
      {"a small kernel maximum", INIT_LIMITS, "65536\n", {1024, 65536}, {63362, 63362}},
      {"a tiny kernel maximum", INIT_LIMITS, "512\n", {512, 512}, {63362, 63362}},
      {"no kernel maximum", INIT_LIMITS, "", {1024, 524288}, {63362, 63362}},
  };
  for (const auto& c : cases) {
    ::unlink(B::INIT_LIMITS_FILE.c_str());
    if (c.init) spew(B::INIT_LIMITS_FILE, *c.init);
    spew(R::NR_OPEN_FILE, c.nr_open);
    const B::Limits got = B::boot_limits();
    EXPECT_EQ(got.at("NOFILE"), c.nofile) << c.what;
    EXPECT_EQ(got.at("NPROC"), c.nproc) << c.what;
  }
}

TEST_F(RlimitBootTest, RaisesLowLimitsNeverLowersAndWarnsOnlyOfASoftLimitLeftLow) {
  const struct {
    const char* what;
    Pair nofile, nproc;
    bool privileged;
    Pair want_nofile, want_nproc;
    bool warns;
  } cases[] = {
      {"ulimit -n 9 -u 5", {9, 9}, {5, 5}, true, {1024, 524288}, {63362, 63362}, false},
      {"soft limits alone", {9, 20000}, {5, 100000}, false, {1024, 20000}, {63362, 100000}, false},
      // Without CAP_SYS_RESOURCE the hard limit stays, as the manager's own
      // services get it, and the soft one goes as near as it allows.
      {"hard below boot, unprivileged", {9, 20000}, {5, 5}, false, {1024, 20000}, {5, 5}, true},
      {"hard below boot soft, unprivileged", {9, 500}, {63362, 63362}, false, {500, 500}, {63362, 63362}, true},
      {"higher limits stay", {65536, 65536}, {INF, INF}, true, {65536, 524288}, {INF, INF}, false},
      {"higher and unprivileged", {4096, 1048576}, {100000, 100000}, false, {4096, 1048576}, {100000, 100000}, false},
  };
  for (const auto& c : cases) {
    limits = {{"NOFILE", c.nofile}, {"NPROC", c.nproc}};
    privileged = c.privileged;
    warnings.clear();
    EXPECT_EQ(B::raise_to_boot_limits(true), c.warns ? 0 : 1) << c.what;
    EXPECT_EQ(limits["NOFILE"], c.want_nofile) << c.what;
    EXPECT_EQ(limits["NPROC"], c.want_nproc) << c.what;
    EXPECT_EQ(warnings.size(), c.warns ? 1u : 0u) << c.what;
    if (c.warns && !warnings.empty()) {
      EXPECT_NE(warnings[0].find("a service started at boot"), std::string::npos);
    }

    warnings.clear();
    limits = {{"NOFILE", c.nofile}, {"NPROC", c.nproc}};
    B::raise_to_boot_limits(false);
    EXPECT_TRUE(warnings.empty()) << c.what << ": quiet";
  }
}

// A caller's `ulimit -t`, `-f` or `-s` reached the daemons: one died of
// SIGXCPU after its CPU time, another of SIGXFSZ when its log grew. Every
// limit a service gets from PID 1 is raised to PID 1's.
TEST_F(RlimitBootTest, TheCallersOtherLowLimitsAreRaisedToPid1s) {
  const struct {
    const char* what;
    std::map<std::string, Pair> caller;
    std::map<std::string, Pair> want;
    std::vector<std::string> refusal;  // empty: none
  } cases[] = {
      {"ulimit -t 60 -f 1000 -s 1024 -d 500 -x 3 -i 7 -q 10 -R 5 -l 64",
       {{"CPU", {60, 60}}, {"FSIZE", {1000, 1000}}, {"STACK", {1024, 1024}}, {"DATA", {500, 500}},
        {"LOCKS", {3, 3}}, {"SIGPENDING", {7, 7}}, {"MSGQUEUE", {10, 10}}, {"RTTIME", {5, 5}},
        {"MEMLOCK", {64, 64}}},
       {{"CPU", {INF, INF}}, {"FSIZE", {INF, INF}}, {"STACK", {8388608, INF}}, {"DATA", {INF, INF}},
        {"LOCKS", {INF, INF}}, {"SIGPENDING", {63362, 63362}}, {"MSGQUEUE", {819200, 819200}},
        {"RTTIME", {INF, INF}}, {"MEMLOCK", {8388608, 8388608}}},
       {}},
      {"soft limits only", {{"CPU", {60, INF}}, {"FSIZE", {1000, INF}}},
       {{"CPU", {INF, INF}}, {"FSIZE", {INF, INF}}}, {}},
      {"higher stays", {{"STACK", {INF, INF}}, {"MEMLOCK", {INF, INF}}},
       {{"STACK", {INF, INF}}, {"MEMLOCK", {INF, INF}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    limits = c.caller;
    limits["NOFILE"] = {1024, 524288};
    limits["NPROC"] = {63362, 63362};
    warnings.clear();
    EXPECT_EQ(B::raise_to_boot_limits(true), 1);
    for (const auto& [name, pair] : c.want) EXPECT_EQ(limits[name], pair) << name;
    EXPECT_TRUE(warnings.empty()) << warnings[0];
    EXPECT_FALSE(B::below_boot_limits());
  }
  // Where root cannot raise a hard limit, the daemon would inherit it: the
  // run is refused before anything is stopped, naming the shell's option.
  privileged = false;
  limits = {{"NOFILE", {1024, 524288}}, {"NPROC", {63362, 63362}}, {"CPU", {60, 60}}, {"FSIZE", {1000, 1000}}};
  EXPECT_EQ(B::raise_to_boot_limits(true), 0);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("cpu time (CPU) limit stays at 60 (hard 60)"), std::string::npos) << warnings[0];
  const auto refusal = B::below_boot_limits();
  ASSERT_TRUE(refusal);
  for (const char* words : {"The cpu time (CPU) limit of this run is 60 (hard 60), below the unlimited",
                            "file size (FSIZE) limit", "(ulimit -t and ulimit -f)"})
    EXPECT_NE(refusal->find(words), std::string::npos) << words << " in: " << *refusal;
}

// The refusal said "it cannot be raised here" where the tool had not tried
// (systemd running it as a unit's process, with the unit's limits): each
// message says what is true of the run.
TEST_F(RlimitBootTest, TooFewOpenFilesForTheToolIsARefusal) {
  const struct {
    Pair nofile;
    bool raised;
    std::vector<std::string> says;  // empty: no refusal
  } cases[] = {
      {{9, 9}, true, {"is 9 (hard 9), below the 64", "cannot be raised here (its hard limit is 9", "ulimit -n"}},
      {{63, INF}, true, {"is 63 (hard unlimited)", "cannot be raised here;", "ulimit -n"}},
      {{9, 9}, false, {"is 9 (hard 9), below the 64", "a unit's process, with the unit's limits", "LimitNOFILE="}},
      {{64, 64}, true, {}},
      {{1024, 524288}, false, {}},
  };
  for (const auto& c : cases) {
    limits = {{"NOFILE", c.nofile}};
    auto refusal = B::too_few_open_files(c.raised);
    EXPECT_EQ(refusal.has_value(), !c.says.empty()) << c.nofile.first;
    for (const auto& words : c.says) {
      EXPECT_NE(refusal.value_or("").find(words), std::string::npos) << words << " in: " << refusal.value_or("");
    }
    if (!c.raised) {
      EXPECT_EQ(refusal.value_or("").find("cannot be raised"), std::string::npos) << *refusal;
    }
  }
  limits.clear();
  EXPECT_FALSE(B::too_few_open_files(true)) << "a limit that cannot be read refuses nothing";
}

// Root without CAP_SYS_RESOURCE cannot raise a hard limit: a caller's
// `ulimit -u 1` stopped a working daemon whose worker then could not fork,
// and its start failed. A soft limit left below its boot value is refused;
// a hard limit merely below the boot one is what every service gets there.
TEST_F(RlimitBootTest, ASoftLimitLeftBelowItsBootValueIsARefusal) {
  const struct {
    const char* what;
    Pair nofile, nproc;
    std::vector<std::string> says;  // empty: no refusal
  } cases[] = {
      {"at boot values", {1024, 524288}, {63362, 63362}, {}},
      {"hard limits below boot ones", {1024, 20000}, {63362, 63362}, {}},
      {"higher", {65536, 65536}, {INF, INF}, {}},
      {"open files",
       {200, 200},
       {63362, 63362},
       {"The open files (NOFILE) limit of this run is 200 (hard 200), below the 1024 a service started at boot gets "
        "(its hard limit is 200",
        "(ulimit -n)"}},
      {"processes",
       {1024, 524288},
       {1, 1},
       {"The processes (NPROC) limit of this run is 1 (hard 1), below the 63362 a service started at boot gets",
        "(ulimit -u)"}},
      {"both", {200, 200}, {1, 1}, {"open files (NOFILE) limit", "; the processes (NPROC) limit", "(ulimit -n and ulimit -u)"}},
  };
  for (const auto& c : cases) {
    limits = {{"NOFILE", c.nofile}, {"NPROC", c.nproc}};
    const auto refusal = B::below_boot_limits();
    EXPECT_EQ(refusal.has_value(), !c.says.empty()) << c.what << ": " << refusal.value_or("");
    for (const auto& words : c.says) {
      EXPECT_NE(refusal.value_or("").find(words), std::string::npos) << c.what << ": " << words << " in: "
                                                                      << refusal.value_or("");
    }
  }
}

// The real limit calls in a child: the caller's low limits do not survive
// the raise, so a daemon started after it does not inherit them.
TEST(RlimitBoot, RaisesTheCallersLowLimitsOfARealProcess) {
  TempDir dir;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    try {
      R::sys_getrlimit = Halyard::Sys::Rlimit::getrlimit;
      R::sys_setrlimit = Halyard::Sys::Rlimit::setrlimit;
      R::report_warning = [](const std::string&) {};
      R::NR_OPEN_FILE = dir / "nr_open";
      B::INIT_LIMITS_FILE = dir / "init_limits";
      spew(R::NR_OPEN_FILE, "1048576\n");
      spew(B::INIT_LIMITS_FILE, line("Max processes", "4096", "4096", "processes"));
      rlimit files{}, procs{};
      ::getrlimit(RLIMIT_NOFILE, &files);
      ::getrlimit(RLIMIT_NPROC, &procs);
      // Only a privileged process raises a hard limit again: lowered only then.
      rlimit probe{files.rlim_cur, files.rlim_max + 1};
      const bool privileged = ::setrlimit(RLIMIT_NOFILE, &probe) == 0;
      const rlimit low_files{9, privileged ? 9 : files.rlim_max};
      const rlimit low_procs{5, privileged ? 5 : procs.rlim_max};
      if (::setrlimit(RLIMIT_NOFILE, &low_files) != 0 || ::setrlimit(RLIMIT_NPROC, &low_procs) != 0) ::_exit(10);

      B::raise_to_boot_limits(true);

      rlimit f{}, p{};
      ::getrlimit(RLIMIT_NOFILE, &f);
      ::getrlimit(RLIMIT_NPROC, &p);
      const rlim_t files_hard = privileged ? 524288 : files.rlim_max;
      const rlim_t procs_hard = privileged ? 4096 : procs.rlim_max;
      if (f.rlim_cur != std::min<rlim_t>(1024, files_hard) || f.rlim_max != files_hard) code |= 1;
      if (p.rlim_cur != std::min<rlim_t>(4096, procs_hard) || p.rlim_max != procs_hard) code |= 2;
      if (code) std::fprintf(stderr, "after the reset: open files %llu/%llu, processes %llu/%llu\n",
                             (unsigned long long)f.rlim_cur, (unsigned long long)f.rlim_max,
                             (unsigned long long)p.rlim_cur, (unsigned long long)p.rlim_max);
    } catch (...) {
      code = 20;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: open files, 2: processes not raised; 10: not lowered first";
}

}  // namespace
