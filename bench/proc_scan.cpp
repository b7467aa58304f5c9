// Whole-process timings of the /proc scans against the system tools, in the
// same run, with many extra sleeping processes on the machine:
//   get_pids_by_name  vs  pgrep -x NAME
//   fast_parse_ps     vs  ps -eo pid,user,ni,stat,ppid,args
//
// Usage: bench_proc_scan [EXTRA_PROCESSES [RUNS]]   (defaults 2000, 30)
// The extra processes are this program's own children, running a copy of
// sleep under a unique name; they are killed and reaped at the end.
// Internal modes (one scan, output like the tool it is compared with):
//   bench_proc_scan --names NAME     bench_proc_scan --ps

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Halyard/PsParser.hpp"

namespace {

int scan_names(const char* name) {
  std::string out;
  for (pid_t p : Halyard::PsParser::get_pids_by_name(name)) out += std::to_string(p) + '\n';
  fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int scan_ps() {
  Halyard::PsParser::Options o;
  o.resolve_uids = true;
  std::string out = "    PID USER       NI STAT    PPID COMMAND\n";
  char line[128];
  for (const auto& r : Halyard::PsParser::fast_parse_ps(o)) {
    snprintf(line, sizeof line, "%7d %-8s %3ld %c    %7d ", r.pid, r.user.c_str(), r.nice.value_or(0),
             r.state.value_or('?'), r.ppid.value_or(0));
    out += line;
    out += r.command.value_or("");
    out += '\n';
  }
  fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

pid_t spawn(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    if (quiet) dup2(null, 1);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

double run_once(const std::vector<std::string>& argv) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = spawn(argv, true);
  int st = 0;
  waitpid(pid, &st, 0);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void compare(const char* label, const std::vector<std::string>& ours, const std::vector<std::string>& theirs,
             int runs) {
  std::vector<double> a, b;
  run_once(ours);  // warm caches for both
  run_once(theirs);
  for (int i = 0; i < runs; ++i) {  // interleaved, so drift hits both alike
    a.push_back(run_once(ours));
    b.push_back(run_once(theirs));
  }
  double ma = median(a), mb = median(b);
  printf("%-34s ours %8.2f ms   baseline %8.2f ms   ratio %.2f\n", label, ma, mb, ma / mb);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--names") return scan_names(argv[2]);
  if (argc == 2 && std::string(argv[1]) == "--ps") return scan_ps();

  int extra = argc > 1 ? atoi(argv[1]) : 2000;
  int runs = argc > 2 ? atoi(argv[2]) : 30;
  std::string self = std::filesystem::canonical("/proc/self/exe");

  char tmpl[] = "/tmp/halyard-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string name = "hybench" + std::to_string(getpid());
  std::string prog = dir + "/" + name;
  std::filesystem::copy_file("/bin/sleep", prog);

  std::vector<pid_t> kids;
  for (int i = 0; i < extra; ++i) kids.push_back(spawn({prog, "3600"}, true));
  usleep(500000);  // let every child reach exec
  printf("extra sleeping processes: %d, runs per tool: %d (median)\n", extra, runs);

  compare("get_pids_by_name vs pgrep -x (hit)", {self, "--names", name}, {"/usr/bin/pgrep", "-x", name}, runs);
  compare("get_pids_by_name vs pgrep -x (miss)", {self, "--names", "nosuchprogram"},
          {"/usr/bin/pgrep", "-x", "nosuchprogram"}, runs);
  compare("fast_parse_ps vs ps -eo ...", {self, "--ps"}, {"/usr/bin/ps", "-eo", "pid,user,ni,stat,ppid,args"}, runs);

  for (pid_t p : kids) kill(p, SIGKILL);
  for (pid_t p : kids) waitpid(p, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
