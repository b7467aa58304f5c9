// /proc/PID/stat and /proc/PID/cmdline: the parsers, and the process table
// read from a /proc tree that holds one process with the input's files.
// Input: the stat text, a 0xff byte, then the cmdline bytes.
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Halyard/Proc/PID.hpp"
#include "Halyard/PsParser.hpp"
#include "Halyard/PsParser/ProcFiles.hpp"
#include "check.hpp"
#include "tmpdir.hpp"

namespace PF = Halyard::PsParser::ProcFiles;

namespace {
constexpr pid_t kPid = 4242;

const std::string& proc_root() {
  static const std::string root = [] {
    const std::string r = fuzz::scratch_dir() + "/proc";
    ::mkdir(r.c_str(), 0700);
    ::mkdir((r + "/" + std::to_string(kPid)).c_str(), 0700);
    fuzz::put_file(r + "/uptime", "100.00 50.00\n");
    fuzz::put_file(r + "/" + std::to_string(kPid) + "/status", "Name:\tx\nUid:\t0\t0\t0\t0\n");
    Halyard::PsParser::PROC_PATH = r;
    return r;
  }();
  return root;
}

std::optional<unsigned long long> field22(std::string_view stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t p = close + 1;
  for (int field = 3;; ++field) {
    while (p < stat.size() && blank(stat[p])) ++p;
    if (p >= stat.size()) return std::nullopt;
    const size_t start = p;
    while (p < stat.size() && !blank(stat[p])) ++p;
    if (field < 22) continue;
    unsigned long long v = 0;
    for (size_t i = start; i < p; ++i) {
      const unsigned d = static_cast<unsigned char>(stat[i]) - '0';
      if (d > 9 || v > (ULLONG_MAX - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    return v;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\xff');
  const std::string_view stat = in.substr(0, cut);
  const std::string cmdline(cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1));

  PF::Stat s;
  if (PF::parse_stat(stat, s)) {
    fuzz::require(s.count > 0 && s.count <= s.fields.size(), "field count");
    for (size_t i = 0; i < s.count; ++i) {
      fuzz::require(!s.fields[i].empty(), "empty field", stat);
      fuzz::require(s.fields[i].find(' ') == std::string_view::npos, "field holds a blank", stat);
    }
    if (auto ppid = PF::to_pid(s.field(PF::PROC_STAT_PPID))) fuzz::require(*ppid >= 0, "negative parent", stat);
  }

  // The words of the command line join back into it.
  const auto words = Halyard::Proc::split_nul(cmdline);
  {
    std::string again;
    for (size_t i = 0; i < words.size(); ++i) {
      if (i) again.push_back('\0');
      again += words[i];
    }
    std::string want = cmdline;
    if (!want.empty() && want.back() == '\0') want.pop_back();
    fuzz::require(again == want, "cmdline words do not join back", cmdline);
  }

  // The process table over a /proc tree holding these files.
  const std::string dir = proc_root() + "/" + std::to_string(kPid);
  fuzz::put_file(dir + "/stat", stat);
  fuzz::put_file(dir + "/cmdline", cmdline);
  Halyard::PsParser::Options opts;
  opts.want_pid = kPid;
  for (const auto& r : Halyard::PsParser::fast_parse_ps(opts)) {
    fuzz::require(r.pid == kPid, "record of another process");
    if (r.ppid) fuzz::require(*r.ppid >= 0, "negative parent");
  }
  // The start time is field 22 of the stat text (counting the PID as 1 and
  // the name in parentheses, up to the last ")", as 2), when that field is
  // plain digits that fit.
  fuzz::require(PF::start_ticks(kPid) == field22(stat), "start time is not field 22", stat);
  return 0;
}
