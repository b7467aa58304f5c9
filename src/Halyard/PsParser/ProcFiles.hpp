#pragma once
// Low-level readers of per-process files under /proc, shared by the process
// scans, process identity and termination. Internal to the process modules.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Halyard::PsParser::ProcFiles {

/// Reads the whole file `rel` (relative to directory descriptor `dirfd`) into
/// `out`; false when it cannot be opened or read.
bool read_at(int dirfd, const char* rel, std::string& out);

/// Same for a full path.
bool read_path(const std::string& path, std::string& out);

/// /proc/PID/stat split at the last ")": the short name between the PID's
/// "(" and that ")", and the blank-separated fields after it (index 0 is the
/// state letter). The short name may itself hold blanks and parentheses.
struct Stat {
  std::string_view short_name;
  std::array<std::string_view, 24> fields{};
  size_t count = 0;
  std::string_view field(size_t i) const { return i < count ? fields[i] : std::string_view(); }
};

/// Indexes into Stat::fields.
inline constexpr size_t PROC_STAT_STATE = 0;
inline constexpr size_t PROC_STAT_PPID = 1;
inline constexpr size_t PROC_STAT_PGRP = 2;
inline constexpr size_t PROC_STAT_UTIME = 11;
inline constexpr size_t PROC_STAT_STIME = 12;
inline constexpr size_t PROC_STAT_NICE = 16;
inline constexpr size_t PROC_STAT_STARTTIME = 19;

/// False when the text has no fields after its last ")". Views point into `text`.
bool parse_stat(std::string_view text, Stat& out);

/// Decimal number of a field; nothing when it is not one.
std::optional<long long> to_number(std::string_view field);

/// A process number field (a parent, a group: 0 allowed) as pid_t itself,
/// never through a wider type; nothing unless plain digits that fit.
std::optional<pid_t> to_pid(std::string_view field);

/// A numeric field of PROC_PATH/PID/stat; nothing when the process is gone
/// or the field is not a number.
std::optional<long long> stat_number(pid_t pid, size_t index);

/// Start time of a process in clock ticks after boot (stat field 22): fixed
/// for the life of the process, so it tells a reused PID apart.
std::optional<unsigned long long> start_ticks(pid_t pid);

/// PID of a /proc entry name made of digits only; nothing otherwise.
std::optional<pid_t> pid_of_entry(const char* name);

}  // namespace Halyard::PsParser::ProcFiles
