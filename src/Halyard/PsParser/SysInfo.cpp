/*
 * Holds the clock tick rate, page size, uptime and total memory, read once in the constructor, and
 * turns per-process tick and page counts into percentages and seconds. If sysconf fails, the
 * defaults of 100 ticks per second and 4096-byte pages stay in place.
 */
#include "Halyard/PsParser/SysInfo.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Halyard/PsParser.hpp"

namespace Halyard::PsParser {
namespace {

// An unopenable file gives an empty string; a read error ends the loop and keeps whatever was read
// before it.
std::string read_small(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Rounds to one decimal: 12.345 becomes 123.45, rounds to 123, then 12.3.
double round1(double v) { return std::round(v * 10.0) / 10.0; }

}  // namespace

SysInfo::SysInfo() {
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz > 0) hz_ = hz;
  long ps = ::sysconf(_SC_PAGESIZE);
  if (ps > 0) page_size_ = ps;
  std::string up = read_small(PROC_PATH + "/uptime");
  if (!up.empty()) uptime_ = std::strtod(up.c_str(), nullptr);
  std::string mem = read_small(PROC_PATH + "/meminfo");
  if (size_t at = mem.find("MemTotal:"); at != std::string::npos)
    mem_total_ = std::strtoull(mem.c_str() + at + 9, nullptr, 10) * 1024;  // reported in KiB
}

double SysInfo::calculate_percent_memory_from_rsspages(uint64_t rss_pages) const {
  if (mem_total_ == 0) return 0;
  return round1(100.0 * static_cast<double>(rss_pages) * static_cast<double>(page_size_) /
                static_cast<double>(mem_total_));
}

double SysInfo::calculate_percent_cpu_from_ticks(uint64_t start_ticks, uint64_t used_ticks) const {
  // Ticks the process has lived: uptime 1000 s at 100 Hz is 100000 ticks, minus a start of 40000
  // gives 60000; 6000 used ticks then give 10.0.
  double lived = uptime_ * static_cast<double>(hz_) - static_cast<double>(start_ticks);
  if (lived <= 0) return 0;
  return round1(100.0 * static_cast<double>(used_ticks) / lived);
}

long SysInfo::calculate_elapsed_from_ticks(uint64_t start_ticks) const {
  double secs = uptime_ - static_cast<double>(start_ticks) / static_cast<double>(hz_);
  return secs > 0 ? static_cast<long>(secs) : 0;
}

}  // namespace Halyard::PsParser
