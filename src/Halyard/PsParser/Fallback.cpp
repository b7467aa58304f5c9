#include "Halyard/PsParser/Fallback.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "Halyard/Global.hpp"
#include "Halyard/PsParser/ProcFiles.hpp"
#include "Halyard/PwUtils.hpp"
#include "Halyard/SafeRun/Object.hpp"
#include "Halyard/Sys/Fd.hpp"

namespace Halyard::PsParser::Fallback {
namespace {

// Column order of the ps call; the last column holds blanks. pgid tells
// kernel threads (0) apart. With skip_cmdline the last column is the short
// name instead of the arguments.
const char* const kColumns = "pid=,uid=,ni=,s=,ppid=,pgid=,pmem=,pcpu=,etimes=";

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view next_word(std::string_view& line) {
  size_t i = 0;
  while (i < line.size() && is_space(line[i])) ++i;
  size_t start = i;
  while (i < line.size() && !is_space(line[i])) ++i;
  std::string_view w = line.substr(start, i - start);
  line.remove_prefix(i);
  return w;
}

}  // namespace

std::optional<std::string> capture_output(const std::vector<std::string>& argv, pid_t* child_pid) {
  if (argv.empty() || argv[0].empty() || ::access(argv[0].c_str(), X_OK) != 0) {
    Global::last_child_status() = -1;
    return std::nullopt;
  }
  // Through the command runner: the child is listed for the TERM handler and
  // ended at the deadline.
  std::optional<SafeRun::Object> run;
  try {
    Sys::UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!devnull) {
      Global::last_child_status() = -1;
      return std::nullopt;
    }
    SafeRun::Options o;
    o.program = argv[0];
    o.args.assign(argv.begin() + 1, argv.end());
    o.stderr_ = SafeRun::Fd{devnull.get()};
    o.timeout = CAPTURE_TIMEOUT;
    run.emplace(std::move(o));
  } catch (const std::exception&) {
    Global::last_child_status() = -1;
    return std::nullopt;
  }
  if (!run->child_pid()) {
    Global::last_child_status() = -1;
    return std::nullopt;
  }
  if (child_pid) *child_pid = *run->child_pid();
  Global::last_child_status() = run->CHILD_ERROR();
  // Output cut short by the deadline is no process list.
  if (run->timed_out()) return std::nullopt;
  return run->stdout();
}

std::vector<Record> parse_ps_output(const std::string& text, const Options& o) {
  std::vector<Record> out;
  const pid_t self = ::getpid();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;

    auto pid = ProcFiles::to_pid(next_word(line));
    auto uid = ProcFiles::to_number(next_word(line));
    std::string_view ni = next_word(line), state = next_word(line);
    auto ppid = ProcFiles::to_pid(next_word(line));
    std::string_view pgid = next_word(line);
    std::string_view pmem = next_word(line);
    std::string_view pcpu = next_word(line);
    auto etimes = ProcFiles::to_number(next_word(line));
    if (!pid || !uid || !ppid || state.empty()) continue;  // header or damaged line
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && (is_space(line.back()) || line.back() == '\r')) line.remove_suffix(1);

    if (o.exclude_self && *pid == self) continue;
    if (o.want_pid && *pid != *o.want_pid) continue;
    if (o.exclude_kernel && (*pid < RESERVED_PIDS || pgid == "0")) continue;
    if (o.want_uid && *uid != static_cast<long long>(*o.want_uid)) continue;

    Record r;
    r.pid = *pid;
    r.uid = static_cast<uid_t>(*uid);
    if (r.uid == 0) {
      r.user = "root";
    } else {
      auto name = o.resolve_uids ? PwUtils::name_of_uid(r.uid) : std::nullopt;
      r.user = name ? *name : std::to_string(r.uid);
    }
    if (!o.skip_stat) {
      r.state = state.front();
      r.ppid = *ppid;
      r.nice = static_cast<long>(ProcFiles::to_number(ni).value_or(0));  // "-" for real-time
      // ps itself shows a process without arguments as "[name]", the same
      // brackets the /proc reader uses.
      r.command = o.skip_cmdline ? std::string(1, SHORT_NAME_OPEN) + std::string(line) + SHORT_NAME_CLOSE
                                 : std::string(line);
      if (o.cpu_stats) r.cpu = std::strtod(std::string(pcpu).c_str(), nullptr);
      if (o.elapsed_stats && etimes) r.elapsed = static_cast<long>(*etimes);
    }
    if (o.memory_stats) r.mem = std::strtod(std::string(pmem).c_str(), nullptr);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Record> parse_ps(const Options& o) {
  _check_options(o);
  std::string columns = std::string(kColumns) + (o.skip_cmdline ? ",comm=" : ",args=");
  pid_t ps_pid = 0;
  auto text = capture_output({PS_PROGRAM, "-e", "-ww", "-o", columns}, &ps_pid);
  if (!text) return {};
  auto list = parse_ps_output(*text, o);
  // ps lists itself; it has been reaped, so its PID is free for anyone now.
  std::erase_if(list, [&](const Record& r) { return r.pid == ps_pid; });
  return list;
}

}  // namespace Halyard::PsParser::Fallback
