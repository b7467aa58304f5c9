/*
 * Tests the process table readers. fast_parse_ps reads a FakeProc fixture tree into Records whose
 * optional fields are filled only when options ask, filtered by PID, owner, self and kernel
 * threads, with some option combinations refused by an error naming the option. When the fixture's
 * probe is removed or READ_PROC is false, the same call runs the program in Fallback::PS_PROGRAM,
 * whose text parse_ps_output turns into Records. get_child_pids lists descendants with direct
 * children first and ends on parent loops. get_pid_info and parse_ps are checked against real
 * spawned children.
 */
#include "Halyard/PsParser.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "FakeProc.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/PsParser/Fallback.hpp"
#include "ProcTestUtil.hpp"

using namespace Halyard::PsParser;
using halyard_test::FakeProc;
using halyard_test::FakeProcess;

namespace {

// Linear search; returns a pointer into the given vector, or nullptr when the PID is absent.
const Record* find(const std::vector<Record>& list, pid_t pid) {
  for (const auto& r : list)
    if (r.pid == pid) return &r;
  return nullptr;
}

}  // namespace

// The short name sits between the first "(" and the LAST ")": a name that
// itself holds ") (" must not shift the fields after it.
TEST(FastParsePs, CommandFromCmdlineOrBracketedShortName) {
  FakeProc proc;
  // The length 30 keeps the embedded NULs; the reader joins the NUL-separated words with blanks,
  // so "conf file" keeps its inner blank.
  proc.add({.pid = 400, .cmdline = std::string("/usr/sbin/daemon\0-f\0conf file\0", 30), .comm = "daemon",
            .state = 'S', .ppid = 1, .nice = -5});
  // An empty cmdline makes the command the short name in brackets; the ") (" in the name shows the
  // name ends at the last ")".
  proc.add({.pid = 401, .cmdline = "", .comm = "a) (b", .state = 'R', .ppid = 400, .nice = 3});
  // setproctitle-style line: blanks padded after the text, no NULs.
  proc.add({.pid = 402, .cmdline = std::string("worker: idle   \0\0", 17), .comm = "worker", .ppid = 400});
  // Rewritten without NULs and padded with blanks.
  proc.add({.pid = 403, .cmdline = "tool  ", .comm = "tool", .ppid = 1});

  auto list = fast_parse_ps();
  ASSERT_EQ(list.size(), 4u);
  const Record* d = find(list, 400);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d->command, "/usr/sbin/daemon -f conf file");
  EXPECT_EQ(*d->state, 'S');
  EXPECT_EQ(*d->ppid, 1);
  EXPECT_EQ(*d->nice, -5);
  // Without resolve_uids the user is the numeric uid as text, except uid 0, which shows as "root".
  EXPECT_EQ(d->user, ::geteuid() == 0 ? "root" : std::to_string(::geteuid()));
  // Memory, CPU and elapsed time stay empty unless their options ask for them.
  EXPECT_FALSE(d->mem || d->cpu || d->elapsed);

  const Record* k = find(list, 401);
  ASSERT_TRUE(k);
  EXPECT_EQ(*k->command, "[a) (b]");
  EXPECT_EQ(*k->state, 'R');
  EXPECT_EQ(*k->ppid, 400);
  EXPECT_EQ(*k->nice, 3);

  // Trailing blanks and NUL padding are trimmed from both rewritten lines.
  EXPECT_EQ(*find(list, 402)->command, "worker: idle");
  EXPECT_EQ(*find(list, 403)->command, "tool");
}

TEST(FastParsePs, FiltersAndSkips) {
  FakeProc proc;
  proc.add({.pid = 2, .cmdline = "", .comm = "kthreadd", .ppid = 0, .pgrp = 0});
  proc.add({.pid = 350, .cmdline = "", .comm = "kworker/0:1", .ppid = 2, .pgrp = 0});
  proc.add({.pid = 500, .cmdline = std::string("one\0", 4), .ppid = 1});
  proc.add({.pid = ::getpid(), .cmdline = std::string("me\0", 3), .ppid = 1});
  // Damaged stat without fields after the name: skipped.
  proc.add({.pid = 600, .cmdline = std::string("x\0", 2), .raw_stat = "600 (x)"});

  auto pids = [](const std::vector<Record>& l) {
    std::vector<pid_t> out;
    for (const auto& r : l) out.push_back(r.pid);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<pid_t> all = {2, 350, 500, ::getpid()};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(pids(fast_parse_ps()), all);
  // exclude_self drops the test's own PID and exclude_kernel drops 2 and 350; 600 is absent from
  // all three lists because its stat is damaged.
  EXPECT_EQ(pids(fast_parse_ps({.exclude_self = true, .exclude_kernel = true})), std::vector<pid_t>{500});
  EXPECT_EQ(pids(fast_parse_ps({.want_pid = 350})), std::vector<pid_t>{350});

  // skip_stat leaves only the identity fields, and 600 is listed again.
  auto bare = fast_parse_ps({.skip_cmdline = true, .skip_stat = true});
  // With skip_stat the damaged stat of 600 is never read, so it is listed, while command, state
  // and parent stay empty.
  ASSERT_NE(find(bare, 600), nullptr);
  EXPECT_FALSE(find(bare, 500)->command || find(bare, 500)->state || find(bare, 500)->ppid);
  // skip_cmdline alone: every command is the bracketed short name.
  EXPECT_EQ(*find(fast_parse_ps({.skip_cmdline = true}), 500)->command, "[proc]");
}

TEST(FastParsePs, OwnerFilterAndResolvedNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give fixture entries other owners";
  FakeProc proc;
  proc.add({.pid = 500, .cmdline = std::string("a\0", 2), .uid = 0});
  proc.add({.pid = 501, .cmdline = std::string("b\0", 2), .uid = 1});            // daemon on Debian
  proc.add({.pid = 502, .cmdline = std::string("c\0", 2), .uid = 4000000000u});  // no account
  // resolve_uids maps each uid to an account name and falls back to the number when no account
  // exists.
  auto list = fast_parse_ps({.resolve_uids = true});
  EXPECT_EQ(find(list, 500)->user, "root");
  EXPECT_EQ(find(list, 501)->user, "daemon");
  EXPECT_EQ(find(list, 502)->user, "4000000000");
  EXPECT_EQ(find(fast_parse_ps(), 501)->user, "1");
  // want_uid keeps only that owner's processes and records the uid on each.
  auto only = fast_parse_ps({.want_uid = 1});
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].pid, 501);
  EXPECT_EQ(only[0].uid, 1u);
}

TEST(FastParsePs, Statistics) {
  FakeProc proc;  // uptime 1000 s, 1024000 kB of memory
  // hz turns seconds into the clock ticks stat holds; page turns bytes into the page counts statm
  // holds.
  long hz = ::sysconf(_SC_CLK_TCK);
  long page = ::sysconf(_SC_PAGESIZE);
  // Started 100 s after boot, 90 s of CPU over 900 s of life: 10 %.
  proc.add({.pid = 700, .cmdline = std::string("busy\0", 5), .utime = 60 * hz, .stime = 30 * hz,
            .starttime = static_cast<unsigned long long>(100 * hz),
            .statm = "1000 " + std::to_string(1024000L * 1024 / 100 / page) + " 5 1 0 1 0\n"});  // 1 % resident
  // Worked numbers: elapsed is 1000 − 100 = 900 s; cpu is (60 + 30) / 900 = 10 %; the resident
  // page count equals 1024000 kB × 1024 / 100 bytes, 1 % of memory.
  auto list = fast_parse_ps({.memory_stats = true, .elapsed_stats = true, .cpu_stats = true});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_NEAR(*list[0].cpu, 10.0, 0.05);
  EXPECT_EQ(*list[0].elapsed, 900);
  EXPECT_NEAR(*list[0].mem, 1.0, 0.05);
}

TEST(FastParsePs, OptionConflictsNameTheOption) {
  struct Case {
    Options options;
    const char* named;
  } cases[] = {
      {{.exclude_kernel = true, .skip_cmdline = true, .skip_stat = true}, "exclude_kernel"},
      {{.cpu_stats = true, .skip_cmdline = true, .skip_stat = true}, "cpu_stats"},
      {{.elapsed_stats = true, .skip_cmdline = true, .skip_stat = true}, "elapsed_stats"},
      {{.skip_stat = true}, "skip_cmdline"},
      // Several conflicts: the first in the fixed order is named.
      {{.elapsed_stats = true, .exclude_kernel = true, .skip_stat = true}, "exclude_kernel"},
  };
  FakeProc proc;
  for (const auto& c : cases) {
    try {
      fast_parse_ps(c.options);
      ADD_FAILURE() << "no error for " << c.named;
    } catch (const Halyard::Exception& e) {
      // Only the option name is looked for, so the wording around it may change.
      EXPECT_NE(e.get_string().find(c.named), std::string::npos) << e.get_string();
    }
  }
}

// Without a usable /proc the whole call goes to the ps reader.
TEST(FastParsePs, FallsBackToPsWithoutProc) {
  FakeProc proc;
  proc.add({.pid = 500, .cmdline = std::string("from-proc\0", 10)});
  // Without the probe, /proc counts as unusable, so the listing comes from the fake ps script and
  // not from PID 500.
  proc.remove_probe();
  std::string fake_ps = proc.dir() / "ps";
  // Columns as the parser reads them: pid, uid, nice, state, ppid, a sixth column, %mem, %cpu,
  // elapsed seconds, then the command.
  halyard_test::spew(fake_ps, "#!/bin/sh\necho '  777     0   0 S     1   777  0.5  1.5   42 /usr/bin/from-ps -x'\n");
  ::chmod(fake_ps.c_str(), 0755);
  std::string saved = Fallback::PS_PROGRAM;
  Fallback::PS_PROGRAM = fake_ps;
  auto list = fast_parse_ps({.memory_stats = true, .elapsed_stats = true, .cpu_stats = true});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].pid, 777);
  EXPECT_EQ(*list[0].command, "/usr/bin/from-ps -x");
  EXPECT_DOUBLE_EQ(*list[0].cpu, 1.5);
  EXPECT_DOUBLE_EQ(*list[0].mem, 0.5);
  EXPECT_EQ(*list[0].elapsed, 42);

  // Switched off: ps even though /proc is usable.
  halyard_test::spew(proc.dir() / "uptime", "1000.00 1500.00\n");
  // Writing uptime back makes the fixture usable again, so the fast path answers with 500.
  ASSERT_EQ(fast_parse_ps()[0].pid, 500);
  READ_PROC = false;
  list = fast_parse_ps();
  // PS_PROGRAM is restored before the ASSERT, which would return early on failure.
  Fallback::PS_PROGRAM = saved;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].pid, 777);
}

TEST(GetChildPids, EveryDescendantOnceInWalkOrder) {
  FakeProc proc;
  // 400 ─┬─ 410 ── 430 ── 440
  //      └─ 420
  // 500 (unrelated)
  proc.add({.pid = 400, .cmdline = std::string("top\0", 4), .ppid = 1});
  proc.add({.pid = 410, .cmdline = std::string("a\0", 2), .ppid = 400});
  proc.add({.pid = 420, .cmdline = std::string("b\0", 2), .ppid = 400});
  proc.add({.pid = 430, .cmdline = std::string("c\0", 2), .ppid = 410});
  proc.add({.pid = 440, .cmdline = std::string("d\0", 2), .ppid = 430});
  proc.add({.pid = 500, .cmdline = std::string("e\0", 2), .ppid = 1});

  auto sorted = [](std::vector<pid_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // A start that also descends from another start is reported once as a descendant; 400 itself is
  // not listed.
  std::vector<pid_t> both = {400, 410};  // 410 descends from 400
  auto got = get_child_pids(both);
  EXPECT_EQ(sorted(got), (std::vector<pid_t>{410, 420, 430, 440}));
  // Direct children come before grandchildren.
  auto pos = [&](pid_t p) { return std::find(got.begin(), got.end(), p) - got.begin(); };
  EXPECT_LT(pos(420), pos(430));
  EXPECT_LT(pos(430), pos(440));
  std::vector<pid_t> leaf = {440};
  // A leaf has no children, so the result is empty and does not hold the start.
  EXPECT_TRUE(get_child_pids(leaf).empty());
}

// A table read while PIDs are reused can show a parent loop; the walk must end.
TEST(GetChildPids, ParentLoopEnds) {
  FakeProc proc;
  proc.add({.pid = 600, .cmdline = std::string("a\0", 2), .ppid = 601});
  proc.add({.pid = 601, .cmdline = std::string("b\0", 2), .ppid = 600});
  std::vector<pid_t> start = {600};
  // With 600 and 601 each the other's parent, the walk lists 601, then 600 when reached again, and
  // stops there.
  EXPECT_EQ(get_child_pids(start), (std::vector<pid_t>{601, 600}));
}

TEST(GetPidInfo, RealChildWithStatistics) {
  halyard_test::TempDir dir;
  halyard_test::Children kids;
  std::string prog = halyard_test::unique_sleep(dir);
  pid_t child = kids.add(halyard_test::spawn({prog, "30"}));
  ASSERT_TRUE(halyard_test::wait_for_cmdline(child, prog + " 30"));
  // For a single PID the statistics fields are filled as well.
  auto info = get_pid_info(child);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info->command, prog + " 30");
  EXPECT_EQ(*info->ppid, ::getpid());
  EXPECT_TRUE(info->mem && info->cpu && info->elapsed);
  // The child was just spawned, so its elapsed time is a few seconds at most.
  EXPECT_LE(*info->elapsed, 5);
  EXPECT_FALSE(get_pid_info(::getpid()));  // the caller is left out
}

TEST(ParsePs, RealPsAnswersTheSameShape) {
  halyard_test::TempDir dir;
  halyard_test::Children kids;
  std::string prog = halyard_test::unique_sleep(dir);
  pid_t child = kids.add(halyard_test::spawn({prog, "30"}));
  ASSERT_TRUE(halyard_test::wait_for_cmdline(child, prog + " 30"));
  // The ps path and the /proc path are compared for the same child on identity and stat fields
  // only.
  auto list = parse_ps({.resolve_uids = true, .want_pid = child});
  ASSERT_EQ(list.size(), 1u);
  const Record& r = list[0];
  auto fast = fast_parse_ps({.resolve_uids = true, .want_pid = child});
  ASSERT_EQ(fast.size(), 1u);
  EXPECT_EQ(r.pid, fast[0].pid);
  EXPECT_EQ(r.user, fast[0].user);
  EXPECT_EQ(r.uid, fast[0].uid);
  EXPECT_EQ(*r.command, *fast[0].command);
  EXPECT_EQ(*r.ppid, *fast[0].ppid);
  EXPECT_EQ(*r.nice, *fast[0].nice);
  // ps itself, reaped by the time the list is answered, is not in it.
  for (const auto& rec : parse_ps()) EXPECT_EQ(rec.command->find("-ww -o pid="), std::string::npos) << *rec.command;
  // A process without arguments shows as the bracketed short name in both.
  auto kernel = parse_ps({.want_pid = 2});
  auto kernel_fast = fast_parse_ps({.want_pid = 2});
  // The comparison runs only when both readers find PID 2, which not every environment shows.
  if (!kernel.empty() && kernel_fast.size() == 1) {
    EXPECT_EQ(*kernel[0].command, *kernel_fast[0].command);
  }
}

TEST(ParsePs, OutputParserSkipsHeaderAndDamagedLines) {
  std::string text =
      "garbage line\n"
      "  900  1000  -   R   899   900   0.0  0.0     7 /bin/prog arg with  spaces  \n"
      "    2     0   0 S     0     0   0.0  0.0  1000 [kthreadd]\n";
  // The unparsable first line is dropped without error, leaving two records.
  auto list = Fallback::parse_ps_output(text, {.exclude_self = true});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].pid, 900);
  EXPECT_EQ(list[0].user, "1000");
  EXPECT_EQ(*list[0].nice, 0);  // real-time processes show "-"
  EXPECT_EQ(*list[0].state, 'R');
  // Double blanks inside the command are kept, while trailing blanks are trimmed.
  EXPECT_EQ(*list[0].command, "/bin/prog arg with  spaces");
  // exclude_kernel drops PID 2, and want_uid 1000 keeps only PID 900.
  EXPECT_EQ(Fallback::parse_ps_output(text, {.exclude_kernel = true}).size(), 1u);
  EXPECT_EQ(Fallback::parse_ps_output(text, {.want_uid = 1000}).size(), 1u);
}
