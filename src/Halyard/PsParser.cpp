/*
 * Builds process records straight from /proc, and hands the whole request to the ps-based fallback
 * when /proc is switched off or its probe file cannot be read. fast_parse_ps validates the
 * options, then walks the numeric entries of PROC_PATH through the directory's descriptor. It
 * filters each entry by PID, owner and kernel status before reading cmdline, stat and statm.
 * get_pid_info and get_child_pids only choose Options for that scan and post-process the list it
 * returns.
 */
#include "Halyard/PsParser.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "Halyard/Exception.hpp"
#include "Halyard/PsParser/Fallback.hpp"
#include "Halyard/PsParser/ProcFiles.hpp"
#include "Halyard/PsParser/SysInfo.hpp"
#include "Halyard/PwUtils.hpp"

namespace Halyard::PsParser {
namespace {

using namespace ProcFiles;

bool proc_usable() {
  if (!READ_PROC) return false;
  return ::access((PROC_PATH + "/" + PROBE_FILE).c_str(), R_OK) == 0;
}

std::string user_text(uid_t uid, bool resolve) {
  // Uid 0 is always "root", even without resolving; a uid with no account name falls back to its
  // digits, so 1000 becomes "1000".
  if (uid == 0) return "root";
  if (resolve)
    if (auto name = PwUtils::name_of_uid(uid)) return *name;
  return std::to_string(uid);
}

// NUL separators become blanks; trailing white space goes only when the
// text ended in a separator, so an argument's own trailing blanks survive.
void cmdline_to_command(std::string& text) {
  std::replace(text.begin(), text.end(), '\0', ' ');
  if (!text.empty() && text.back() == ' ') {
    // Example: "sleep\010\0" becomes "sleep 10 " and then "sleep 10"; an all-NUL line becomes
    // empty, so the bracketed short name is used instead.
    size_t keep = text.find_last_not_of(" \t\n\r\f\v");
    text.resize(keep == std::string::npos ? 0 : keep + 1);
  }
}

}  // namespace

void _check_options(const Options& o) {
  // Only skip_stat restricts other options, because the statistics, kernel filter and command
  // fallback all come from the stat file.
  if (!o.skip_stat) return;
  auto conflict = [](const char* option, const char* what) {
    throw Exception::create("InvalidArgument",
                            {{"message", std::string("The option \"skip_stat\" ") + what + " \"" + option + "\"."}});
  };
  if (o.exclude_kernel) conflict("exclude_kernel", "cannot be combined with");
  if (o.cpu_stats) conflict("cpu_stats", "cannot be combined with");
  if (o.elapsed_stats) conflict("elapsed_stats", "cannot be combined with");
  if (!o.skip_cmdline) conflict("skip_cmdline", "requires");
}

std::vector<Record> fast_parse_ps(const Options& o) {
  _check_options(o);
  if (!proc_usable()) return parse_ps(o);

  std::optional<SysInfo> sys;
  // SysInfo exists only when a statistic is asked for; each use of sys below sits under the same
  // flag, so it is never empty there.
  if (o.memory_stats || o.cpu_stats || o.elapsed_stats) sys.emplace();

  std::vector<Record> out;
  DIR* dir = ::opendir(PROC_PATH.c_str());
  if (!dir) return out;
  const int dfd = ::dirfd(dir);
  const pid_t self = ::getpid();
  std::string cmdline, stat_text, statm;
  // Room for a directory name of up to 255 bytes plus "/statm".
  char rel[320];

  while (dirent* e = ::readdir(dir)) {
    std::optional<pid_t> pid = pid_of_entry(e->d_name);
    if (!pid) continue;
    if (o.exclude_self && *pid == self) continue;
    if (o.want_pid && *pid != *o.want_pid) continue;
    if (o.exclude_kernel && *pid < RESERVED_PIDS) continue;

    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, 0) != 0) continue;  // vanished
    // The owner is the owner of the process's /proc directory.
    if (o.want_uid && st.st_uid != *o.want_uid) continue;

    Record r;
    r.pid = *pid;
    r.uid = st.st_uid;
    r.user = user_text(st.st_uid, o.resolve_uids);

    cmdline.clear();
    if (!o.skip_cmdline) {
      std::snprintf(rel, sizeof rel, "%s/cmdline", e->d_name);
      if (read_at(dfd, rel, cmdline)) cmdline_to_command(cmdline);
    }

    if (!o.skip_stat) {
      std::snprintf(rel, sizeof rel, "%s/stat", e->d_name);
      Stat s;
      // An unreadable or unparsable stat drops the whole record, even when its command line was
      // read.
      if (!read_at(dfd, rel, stat_text) || !parse_stat(stat_text, s)) continue;
      // Process group 0 counts as a kernel thread, even at PIDs above RESERVED_PIDS.
      if (o.exclude_kernel && s.field(PROC_STAT_PGRP) == "0") continue;
      r.state = s.field(PROC_STAT_STATE).empty() ? '?' : s.field(PROC_STAT_STATE)[0];
      r.ppid = to_pid(s.field(PROC_STAT_PPID)).value_or(0);
      r.nice = static_cast<long>(to_number(s.field(PROC_STAT_NICE)).value_or(0));
      if (cmdline.empty()) {
        std::string bracketed;
        bracketed.reserve(s.short_name.size() + 2);
        bracketed += SHORT_NAME_OPEN;
        bracketed += s.short_name;
        bracketed += SHORT_NAME_CLOSE;
        r.command = std::move(bracketed);
      } else {
        r.command = cmdline;
      }
      // A missing start time counts as tick 0; utime plus stime below is the total CPU time in
      // ticks.
      auto start = static_cast<uint64_t>(to_number(s.field(PROC_STAT_STARTTIME)).value_or(0));
      if (o.cpu_stats) {
        auto used = to_number(s.field(PROC_STAT_UTIME)).value_or(0) + to_number(s.field(PROC_STAT_STIME)).value_or(0);
        r.cpu = sys->calculate_percent_cpu_from_ticks(start, static_cast<uint64_t>(used));
      }
      if (o.elapsed_stats) r.elapsed = sys->calculate_elapsed_from_ticks(start);
    }

    if (o.memory_stats) {
      std::snprintf(rel, sizeof rel, "%s/statm", e->d_name);
      if (read_at(dfd, rel, statm)) {
        // statm: size resident shared ...; the second field is resident pages.
        size_t sp = statm.find(' ');
        if (sp != std::string::npos) {
          size_t end = statm.find_first_of(" \n", sp + 1);
          // Example: "2048 512 300 ..." gives sp = 4 and end = 8, hence "512" resident pages;
          // without a following separator, npos takes the rest of the text.
          auto pages = to_number(std::string_view(statm).substr(sp + 1, end == std::string::npos ? end : end - sp - 1));
          if (pages) r.mem = sys->calculate_percent_memory_from_rsspages(static_cast<uint64_t>(*pages));
        }
      }
    }
    out.push_back(std::move(r));
  }
  ::closedir(dir);
  return out;
}

std::vector<Record> parse_ps(const Options& options) { return Fallback::parse_ps(options); }

std::optional<Record> get_pid_info(pid_t pid) {
  Options o;
  // exclude_self makes a query for the caller's own PID return nothing.
  o.cpu_stats = o.elapsed_stats = o.memory_stats = o.resolve_uids = o.exclude_self = true;
  o.want_pid = pid;
  auto list = fast_parse_ps(o);
  if (list.empty()) return std::nullopt;
  return std::move(list.front());
}

std::vector<pid_t> get_child_pids(std::span<const pid_t> ppids) {
  // Statistics do not change which processes are listed: ask for none.
  Options o;
  o.exclude_self = true;
  // Parent PIDs come from the stat file, so skip_stat cannot be used here; skipping cmdline only
  // saves reads.
  o.skip_cmdline = true;
  const auto list = fast_parse_ps(o);

  std::unordered_map<pid_t, std::vector<pid_t>> children;  // in table order
  for (const Record& r : list)
    if (r.ppid) children[*r.ppid].push_back(r.pid);

  std::vector<pid_t> out;
  std::unordered_set<pid_t> seen;
  // Recursing only into PIDs seen for the first time keeps a (corrupt) cycle
  // from looping, and loses nothing: a PID's descendants were collected when
  // it was first seen.
  auto collect = [&](auto&& self, pid_t parent) -> void {
    auto it = children.find(parent);
    if (it == children.end()) return;
    // Children are gathered before any recursion, so each parent's direct children come first:
    // with 10 → {11, 12} and 11 → {13}, the result is 11, 12, 13.
    std::vector<pid_t> fresh;
    for (pid_t child : it->second)
      if (seen.insert(child).second) {
        out.push_back(child);
        fresh.push_back(child);
      }
    for (pid_t child : fresh) self(self, child);
  };
  // Given PIDs are not marked as seen, so one given PID that descends from another still appears
  // in the result once.
  for (pid_t p : ppids) collect(collect, p);
  return out;
}

}  // namespace Halyard::PsParser
