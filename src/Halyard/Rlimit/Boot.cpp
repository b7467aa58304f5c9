#include "Halyard/Rlimit/Boot.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>

#include "Halyard/Exception.hpp"
#include "Halyard/FileUtils/Read.hpp"
#include "Halyard/Rlimit.hpp"
#include "Halyard/Sys/Rlimit.hpp"

namespace Halyard::Rlimit::Boot {
namespace {

// The kernel's labels in /proc/PID/limits, in its numbering of resources.
constexpr std::array<std::string_view, Sys::Rlimit::RLIMITS.size()> LABELS = {
    "Max cpu time",          "Max file size",       "Max data size",         "Max stack size",
    "Max core file size",    "Max resident set",    "Max processes",         "Max open files",
    "Max locked memory",     "Max address space",   "Max file locks",        "Max pending signals",
    "Max msgqueue size",     "Max nice priority",   "Max realtime priority", "Max realtime timeout"};

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view next_word(std::string_view& rest) {
  while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
  size_t n = 0;
  while (n < rest.size() && !blank(rest[n])) ++n;
  std::string_view word = rest.substr(0, n);
  rest.remove_prefix(n);
  return word;
}

std::optional<rlim_t> limit_value(std::string_view word) {
  if (word == "unlimited") return RLIM_INFINITY;
  if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The kernel shows RLIM_INFINITY as a word; the number itself is no limit.
  if (ec != std::errc() || end != word.data() + word.size() || value >= RLIM_INFINITY) return std::nullopt;
  return static_cast<rlim_t>(value);
}

std::string shown(rlim_t value) { return value == RLIM_INFINITY ? "unlimited" : std::to_string(value); }

std::string shown(std::pair<rlim_t, rlim_t> limits) {
  return shown(limits.first) + " (hard " + shown(limits.second) + ")";
}

// "open files (NOFILE)" for a message.
std::string named(std::string_view resource) {
  const auto number = static_cast<size_t>(Sys::Rlimit::resource_number(resource));
  return std::string(LABELS[number].substr(4)) + " (" + std::string(resource) + ")";
}

// Why a limit stayed below what was asked: its hard limit, which only a
// process with CAP_SYS_RESOURCE raises (root in a container often lacks it).
std::string hard_reason(rlim_t hard) {
  return " (its hard limit is " + shown(hard) + ", which only a process with CAP_SYS_RESOURCE may raise)";
}

std::string_view ulimit_option(std::string_view resource) {
  for (const Source& s : SOURCES)
    if (s.resource == resource) return s.ulimit;
  return "ulimit";
}

}  // namespace

Limits parse_proc_limits(std::string_view text) {
  Limits out;
  std::set<std::string> twice;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    for (size_t i = 0; i < LABELS.size(); ++i) {
      const std::string_view label = LABELS[i];
      if (!line.starts_with(label) || line.size() == label.size() || !blank(line[label.size()])) continue;
      std::string_view rest = line.substr(label.size());
      const auto soft = limit_value(next_word(rest));
      const auto hard = limit_value(next_word(rest));
      const std::string name(Sys::Rlimit::RLIMITS[i]);
      if (!soft || !hard || *soft > *hard || !out.emplace(name, std::make_pair(*soft, *hard)).second)
        twice.insert(name);
      break;
    }
  }
  for (const auto& name : twice) out.erase(name);
  return out;
}

Limits boot_limits() {
  Limits init;
  const auto file = FileUtils::read_regular_file(INIT_LIMITS_FILE, 16384);
  if (file.status == FileUtils::ReadResult::Ok) init = parse_proc_limits(file.content);
  Limits out;
  for (const Source& s : SOURCES) {
    std::pair<rlim_t, rlim_t> value{s.soft, s.hard};
    if (auto it = init.find(std::string(s.resource)); s.from_init && it != init.end()) value = it->second;
    if (s.resource == "NOFILE") {
      // Above the kernel's maximum the call fails, and the limit stays where
      // the caller left it.
      value.second = std::min(value.second, open_files_maximum());
      value.first = std::min(value.first, value.second);
    }
    out.emplace(std::string(s.resource), value);
  }
  return out;
}

int raise_to_boot_limits(bool warn) {
  std::string shortfall;
  // A limit that cannot be raised is an answer here (root in a container
  // often may not raise NOFILE), not a fault: its message is all that is
  // kept, and a call stack taken at every run costs time and memory.
  auto no_stacks = Exception::get_stack_trace_suppressor();
  try {
    for (const auto& [name, boot] : boot_limits()) {
      std::pair<rlim_t, rlim_t> now;
      try {
        now = sys_getrlimit(name);
      } catch (const std::exception& e) {
        shortfall += "The system failed to read the " + named(name) + " limit: " + Exception::get_string(e) + "\n";
        continue;
      }
      const std::pair<rlim_t, rlim_t> want{std::max(now.first, boot.first), std::max(now.second, boot.second)};
      std::string error;
      if (want != now) {
        try {
          sys_setrlimit(name, want.first, want.second);
          now = want;
        } catch (const std::exception& e) {
          error = Exception::get_string(e);
          // Only a privileged process raises a hard limit: the soft one still
          // goes up to the hard one it has.
          const std::pair<rlim_t, rlim_t> closest{std::min(want.first, now.second), now.second};
          try {
            if (closest != now && sys_setrlimit(name, closest.first, closest.second)) now = closest;
          } catch (const std::exception&) {
          }
        }
      }
      if (now.first < boot.first)
        shortfall += "The " + named(name) + " limit stays at " + shown(now) + ", below the " + shown(boot) +
                     " a service started at boot gets" + (error.empty() ? "" : ": " + error) + "\n";
    }
  } catch (const std::exception& e) {
    shortfall += "The resource limits could not be raised: " + Exception::get_string(e) + "\n";
  } catch (...) {
    shortfall += "The resource limits could not be raised.\n";
  }
  if (shortfall.empty()) return 1;
  if (warn) write_warning(shortfall);
  return 0;
}

std::optional<std::string> too_few_open_files(bool raised) {
  std::pair<rlim_t, rlim_t> now;
  try {
    now = sys_getrlimit("NOFILE");
  } catch (...) {
    return std::nullopt;  // unknown: the run finds out when it opens a file
  }
  if (now.first >= OPEN_FILES_NEEDED) return std::nullopt;
  const std::string lead = "The open files limit of this run is " + shown(now) + ", below the " +
                           std::to_string(OPEN_FILES_NEEDED) + " the tool needs";
  if (!raised)
    return lead + ": systemd runs the tool as a unit's process, with the unit's limits; nothing was done. Raise the " +
           "unit's LimitNOFILE=.";
  return lead + ", and it cannot be raised here" + (now.second < OPEN_FILES_NEEDED ? hard_reason(now.second) : "") +
         "; nothing was done. Run it again with a higher limit (ulimit -n).";
}

std::optional<std::string> below_boot_limits() {
  std::string low;
  std::string options;
  try {
    for (const auto& [name, boot] : boot_limits()) {
      std::pair<rlim_t, rlim_t> now;
      try {
        now = sys_getrlimit(name);
      } catch (...) {
        continue;  // unknown: the warning before the start says so
      }
      if (now.first >= boot.first) continue;
      low += std::string(low.empty() ? "The " : "; the ") + named(name) + " limit of this run is " + shown(now) +
             ", below the " + shown(boot.first) + " a service started at boot gets" +
             (now.second < boot.first ? hard_reason(now.second) : "");
      options += std::string(options.empty() ? "" : " and ") + std::string(ulimit_option(name));
    }
  } catch (...) {
    return std::nullopt;
  }
  if (low.empty()) return std::nullopt;
  return low + ". A daemon started now would inherit it; nothing was stopped or started. Run it again with a " +
         "higher limit (" + options + ").";
}

}  // namespace Halyard::Rlimit::Boot
