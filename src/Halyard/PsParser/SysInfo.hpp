#pragma once
// System-wide figures needed to turn per-process counters from /proc into
// percentages and durations. Read once when the helper is made, so that all
// records of one scan share the same reference point.

#include <cstdint>

namespace Halyard::PsParser {

class SysInfo {
 public:
  /// Reads uptime and total memory under PsParser::PROC_PATH; missing files
  /// leave the figures at 0, and the answers that need them at 0.
  SysInfo();

  /// Percent of physical memory held by `rss_pages` resident pages.
  double calculate_percent_memory_from_rsspages(uint64_t rss_pages) const;
  /// Percent of one CPU used over the process's life: `used_ticks` of CPU
  /// time since it started at `start_ticks` after boot.
  double calculate_percent_cpu_from_ticks(uint64_t start_ticks, uint64_t used_ticks) const;
  /// Whole seconds since a process started at `start_ticks` after boot.
  long calculate_elapsed_from_ticks(uint64_t start_ticks) const;

  double uptime_seconds() const { return uptime_; }
  uint64_t mem_total_bytes() const { return mem_total_; }
  long ticks_per_second() const { return hz_; }

 private:
  double uptime_ = 0;
  uint64_t mem_total_ = 0;
  long hz_ = 100;
  long page_size_ = 4096;
};

}  // namespace Halyard::PsParser
