// Command runner costs, each against a baseline measured in the same run:
//  1. /bin/true through SafeRun::Object against a bare fork + execve + waitpid
//     and against a bare posix_spawn + waitpid.
//  2. Capturing 1 GiB of a child's output against `head` writing into
//     /dev/null, against `head | cat > /dev/null`, and against a bare
//     read loop into a realloc'd block (the cost of the memory itself).
// Usage: bench_saferun [spawn rounds] [capture bytes]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Halyard/SafeRun/Object.hpp"
#include "Halyard/SafeRun/Simple.hpp"

// The current environment, handed unchanged to both posix_spawn and execve.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs args[0] as a path, with no PATH search, and dup2s `in` onto stdin and `out` onto stdout
// when each is 0 or more. dup2 clears close-on-exec on the copy, so an O_CLOEXEC descriptor still
// reaches the child. Aborts if the spawn fails.
pid_t spawn(std::vector<std::string> args, int in, int out) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// What every runner has to do at the least: fork, execve, wait.
pid_t fork_exec(const char* path, int in) {
  // In the child, a failed execve ends it with status 127 and never returns into the benchmark
  // loop.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    char* const argv[] = {const_cast<char*>(path), nullptr};
    ::execve(path, argv, environ);
    ::_exit(127);
  }
  if (pid < 0) std::abort();
  return pid;
}

// Repeats waitpid until it returns for this child, for example after an interrupted wait.
void reap(pid_t pid) {
  int st;
  while (waitpid(pid, &st, 0) < 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  // Kept as text because it goes straight to `head -c`; 1073741824 / 2^30 gives gib = 1.00.
  const std::string bytes = argc > 2 ? argv[2] : "1073741824";
  const double gib = std::stod(bytes) / (1024.0 * 1024 * 1024);
  // O_CLOEXEC keeps this descriptor out of every child except where it is dup2'd onto stdin or
  // stdout.
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);

  // 1. Interleaved blocks of 100, so that machine noise hits both sides alike.
  double bare = 0, forked = 0, runner = 0;
  for (int done = 0; done < rounds; done += 100) {
    auto t0 = Clock::now();
    for (int i = 0; i < 100; ++i) reap(spawn({"/bin/true"}, devnull, -1));
    bare += since(t0);
    t0 = Clock::now();
    for (int i = 0; i < 100; ++i) reap(fork_exec("/bin/true", devnull));
    forked += since(t0);
    t0 = Clock::now();
    for (int i = 0; i < 100; ++i) {
      Halyard::SafeRun::Options o;
      o.program = "/bin/true";
      Halyard::SafeRun::Object r(std::move(o));
      // Any nonzero child status aborts, so a run that failed is never counted as fast.
      if (r.CHILD_ERROR() != 0) std::abort();
    }
    runner += since(t0);
  }
  // Total seconds / rounds * 1e6; for example 1.0 s over 2000 rounds gives 500.0 us per run.
  std::printf("/bin/true x %d: bare posix_spawn+waitpid %.1f us/run, SafeRun::Object %.1f us/run, ratio %.2f\n", rounds,
              bare / rounds * 1e6, runner / rounds * 1e6, runner / bare);
  std::printf("/bin/true x %d: bare fork+execve+waitpid %.1f us/run, SafeRun::Object %.1f us/run, ratio %.2f\n", rounds,
              forked / rounds * 1e6, runner / rounds * 1e6, runner / forked);

  // 2. Capture throughput.
  auto t0 = Clock::now();
  reap(spawn({"/usr/bin/head", "-c", bytes, "/dev/zero"}, -1, devnull));
  double head_null = since(t0);

  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return 1;
  t0 = Clock::now();
  pid_t h = spawn({"/usr/bin/head", "-c", bytes, "/dev/zero"}, -1, p[1]);
  pid_t c = spawn({"/bin/cat"}, p[0], devnull);
  // The parent must drop both ends: while it holds p[1], cat never sees end of file and reap(c)
  // would wait forever.
  close(p[0]);
  close(p[1]);
  reap(h);
  reap(c);
  double head_cat = since(t0);

  if (pipe2(p, O_CLOEXEC) != 0) return 1;
  t0 = Clock::now();
  h = spawn({"/usr/bin/head", "-c", bytes, "/dev/zero"}, -1, p[1]);
  // With the only other write end in head, read returns 0 once head exits.
  close(p[1]);
  size_t cap = 1 << 20, len = 0;
  char* block = static_cast<char*>(std::malloc(cap));
  for (;;) {
    // Doubles the block whenever less than 128 KiB is free, so each read below fits; for example
    // cap 1 MiB with len 917505 leaves 131071 bytes and grows cap to 2 MiB.
    if (cap - len < 131072) block = static_cast<char*>(std::realloc(block, cap *= 2));
    ssize_t n = read(p[0], block + len, 131072);
    // Ends on end of file or on a read error alike.
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  close(p[0]);
  reap(h);
  std::free(block);
  double bare_capture = since(t0);

  t0 = Clock::now();
  size_t got;
  {
    Halyard::SafeRun::Options o;
    o.program = "/usr/bin/head";
    o.args = {"-c", bytes, "/dev/zero"};
    Halyard::SafeRun::Object r(std::move(o));
    // Read inside the block, so the Object's destructor also falls within the measured time.
    got = r.stdout_r().size();
  }
  double object = since(t0);

  t0 = Clock::now();
  auto simple = Halyard::SafeRun::Simple::saferun({"/usr/bin/head", "-c", bytes, "/dev/zero"});
  double simple_t = since(t0);

  std::printf("capture %.2f GiB: head>/dev/null %.3f s (%.2f GiB/s), head|cat>/dev/null %.3f s (%.2f GiB/s)\n", gib,
              head_null, gib / head_null, head_cat, gib / head_cat);
  std::printf("  bare read loop into memory %.3f s (%.2f GiB/s, %zu bytes)\n", bare_capture, gib / bare_capture, len);
  std::printf("  SafeRun::Object %.3f s (%.2f GiB/s, %zu bytes), ratio to head|cat %.2f, to the bare loop %.2f\n",
              object, gib / object, got, object / head_cat, object / bare_capture);
  // A null result is reported as 0 bytes.
  std::printf("  SafeRun::Simple::saferun %.3f s (%.2f GiB/s, %zu bytes), ratio to head|cat %.2f, to the bare loop %.2f\n",
              simple_t, gib / simple_t, simple ? simple->size() : 0, simple_t / head_cat, simple_t / bare_capture);
  return 0;
}
