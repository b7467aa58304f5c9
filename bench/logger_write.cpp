// Cost of one log line through the logger against a bare write(2) of a line
// of the same length to an O_APPEND file, measured in the same run.
//   build/bench_logger_write --benchmark_min_time=0.5s
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Halyard/Global.hpp"
#include "Halyard/Logger.hpp"
#include "Halyard/Time/Local.hpp"

namespace {

std::string temp_dir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/halyard-bench-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  return dir;
}

const std::string kMessage(120, 'm');

void BM_BareAppendWrite(benchmark::State& state) {
  int fd = ::open((temp_dir() + "/bare_log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // Same length as the logger's line: stamp, level, name and message.
  std::string line = "[2026-12-14 04:47:52 +0000] info [restartsrv_exim] " + kMessage + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
}
BENCHMARK(BM_BareAppendWrite);

void BM_LoggerInfoToFile(benchmark::State& state) {
  Halyard::Global::program_name() = "restartsrv_exim";
  Halyard::Logger::STD_LOG_FILE = temp_dir() + "/error_log";
  auto logger = Halyard::Logger::get({.open_now = true});  // open_now: no echo
  for (auto _ : state) benchmark::DoNotOptimize(logger->info(kMessage));
}
BENCHMARK(BM_LoggerInfoToFile);

void BM_TimestampNewSecondEachCall(benchmark::State& state) {
  std::time_t t = 1781524800;
  for (auto _ : state) benchmark::DoNotOptimize(Halyard::Time::Local::localtime2timestamp(++t));
}
BENCHMARK(BM_TimestampNewSecondEachCall);

void BM_TimestampCached(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Halyard::Time::Local::localtime2timestamp(1781524800));
}
BENCHMARK(BM_TimestampCached);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(temp_dir());
  return 0;
}
