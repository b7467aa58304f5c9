/*
 * Applies the tool's own resource limits from the main configuration.
 * get_server_setting_or_default turns `maxmem` and `coredump` into a byte limit and a core flag,
 * and set_rlimit, set_min_rlimit and restore_rlimits apply limits through the sys_setrlimit seam.
 * Each public call collects its failures in one Failures object and writes them as a single
 * warning through warn, answering 1 only when nothing failed. get_current_rlimits saves RSS, AS
 * and CORE in the shape restore_rlimits takes back.
 */
#include "Halyard/Rlimit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "Halyard/Exception.hpp"
#include "Halyard/Logger.hpp"
#include "Halyard/Maxmem.hpp"

namespace Halyard::Rlimit {
namespace {

// Only one trailing newline is dropped, so text that is empty after it writes nothing at all.
void warn(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return;
  try {
    if (report_warning) report_warning(text);
    else Logger::default_logger().warn(text);
  } catch (...) {
    // A warning that cannot be written must not turn into a failure here.
  }
}

std::string shown(rlim_t value) { return value == RLIM_INFINITY ? "unlimited" : std::to_string(value); }

/// Collected failures of one call.
class Failures {
 public:
  // Each failure ends in a newline, which lets warn strip only the last one from the joined text.
  void add(const std::string& line) { text_ += line + "\n"; }
  /// Sets one resource; a failure is collected.
  void set(const std::string& name, rlim_t soft, rlim_t hard) {
    try {
      sys_setrlimit(name, soft, hard);
    } catch (const std::exception& e) {
      // The hard limit appears only when it differs from the soft one, as in "to 512/unlimited".
      add("The system failed to set the resource limit " + name + " of process " + std::to_string(::getpid()) +
          " to " + shown(soft) + (soft == hard ? "" : "/" + shown(hard)) + ": " + Exception::get_string(e));
    }
  }
  /// Writes the warning; 1 when nothing failed.
  int finish() {
    if (text_.empty()) return 1;
    warn(text_);
    return 0;
  }

 private:
  std::string text_;
};

/// MiB -> bytes without wrapping: what does not fit is unlimited.
rlim_t mib_to_bytes(uint64_t mib) {
  // The bound is checked before the multiplication, so a huge MiB count becomes unlimited instead
  // of wrapping into a small byte limit.
  if (mib > RLIM_INFINITY / MIB) {
    warn("The memory limit of " + std::to_string(mib) + " MiB is beyond what a resource limit can hold; unlimited is used.");
    return RLIM_INFINITY;
  }
  return mib * MIB;
}

/// `maxmem` as MiB by the rule the configuration's validation follows;
/// text that rule rejects means the default, as the validation would write.
uint64_t configured_mib(std::string_view text, uint64_t default_mib) {
  if (auto mib = Maxmem::parse_setting(text)) return *mib;
  warn("The setting maxmem=\"" + std::string(text) + "\" is not a whole number of MiB from 0 to " +
       std::to_string(Maxmem::MAX_SETTING) + "; the default of " + std::to_string(default_mib) + " MiB is used.");
  return default_mib;
}

bool memory_only(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (n != "RSS" && n != "AS") return false;
  return true;
}

}  // namespace

std::optional<bool> coredump_setting(std::string_view value) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const size_t first = value.find_first_not_of(blanks);
  // An empty or all-blank value means off, not unknown.
  if (first == std::string_view::npos) return false;
  value = value.substr(first, value.find_last_not_of(blanks) - first + 1);
  std::string word;
  // ASCII-only lowercasing, so the result does not depend on the locale.
  for (char c : value) word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (word == "yes" || word == "true" || word == "on") return true;
  if (word == "no" || word == "false" || word == "off") return false;
  // The word is never empty here, and digits mean on when any digit is non-zero: "000" is off,
  // "010" is on.
  if (std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return word.find_first_not_of('0') != std::string::npos;
  return std::nullopt;
}

bool coredump_allowed(std::string_view value) { return coredump_setting(value).value_or(false); }

ServerSetting get_server_setting_or_default() {
  ServerSetting out;
  std::shared_ptr<const Config::LoadHyConf::ConfigMap> conf;
  try {
    conf = load_config();
  } catch (const std::exception& e) {
    warn("The main configuration could not be read; the default memory limit is used: " + Exception::get_string(e));
  }
  if (conf) {
    auto it = conf->find("coredump");
    if (it != conf->end()) {
      const std::optional<bool> flag = coredump_setting(it->second);
      // Core files may hold the daemons' secrets: a value the tool cannot
      // read ("0.0", "-0", "none") keeps them off.
      if (!flag)
        warn("The setting coredump=\"" + it->second +
             "\" is neither a whole number nor one of yes, true, on, no, false, off; core dumps stay off.");
      out.coredump = flag.value_or(false);
    }
  }
  const uint64_t default_mib = Maxmem::default_value();
  uint64_t mib = default_mib;
  if (conf) {
    auto it = conf->find("maxmem");
    if (it != conf->end()) mib = configured_mib(it->second, default_mib);
  }
  // Zero means unlimited, and a value below the default is raised to it: with a default of 512,
  // maxmem=100 gives 512 × 1048576 = 536870912 bytes.
  if (mib == 0) out.limit = RLIM_INFINITY;
  else out.limit = mib_to_bytes(mib < default_mib ? default_mib : mib);
  return out;
}

int set_rlimit(std::optional<rlim_t> limit, std::optional<std::vector<std::string>> names) {
  const ServerSetting server = get_server_setting_or_default();
  // A limit of 0 counts as absent, so the configured limit is used.
  const rlim_t value = limit && *limit != 0 ? *limit : server.limit;
  const std::vector<std::string> list = names ? *names : std::vector<std::string>{"RSS", "AS"};
  // Cores are as large as the memory they dump: never sized by an unrelated
  // resource such as the number of open files.
  const rlim_t memory = memory_only(list) ? value : server.limit;
  const rlim_t core = server.coredump ? memory : 0;
  Failures failures;
  // Soft and hard both get the value. CORE is set afterwards whatever names were given.
  for (const auto& name : list) failures.set(name, value, value);
  failures.set("CORE", core, core);
  return failures.finish();
}

int set_rlimit_to_infinity() { return set_rlimit(RLIM_INFINITY); }

int set_min_rlimit(rlim_t minimum) {
  Failures failures;
  for (const std::string name : {"RSS", "AS"}) {
    std::pair<rlim_t, rlim_t> cur;
    try {
      cur = sys_getrlimit(name);
    } catch (const std::exception& e) {
      failures.add("The system failed to read the resource limit " + name + ": " + Exception::get_string(e));
      continue;
    }
    // A resource already at or above the minimum in both limits is left alone.
    if (cur.first >= minimum && cur.second >= minimum) continue;
    // A larger hard limit is kept (RLIM_INFINITY counts as largest): with current (100, 200) and
    // minimum 150 the result is (150, 200), and with (100, 120) it is (150, 150).
    failures.set(name, minimum, cur.second > minimum ? cur.second : minimum);
  }
  return failures.finish();
}

Limits get_current_rlimits() {
  Limits out;
  Failures failures;
  for (const std::string name : {"RSS", "AS", "CORE"}) {
    try {
      auto [soft, hard] = sys_getrlimit(name);
      out[name] = {soft, hard};
    } catch (const std::exception& e) {
      failures.add("The system failed to read the resource limit " + name + ": " + Exception::get_string(e));
    }
  }
  // The warning is written, but its result is dropped: a resource that could not be read is simply
  // missing from the map.
  failures.finish();
  return out;
}

int restore_rlimits(const Limits& limits) {
  Failures failures;
  for (const auto& [name, pair] : limits) {
    // A saved entry must hold exactly a soft and a hard limit; any other size is reported and
    // skipped.
    if (pair.size() != 2) {
      failures.add("The saved resource limit " + name + " holds " + std::to_string(pair.size()) +
                   " values instead of a soft and a hard limit; it was not restored.");
      continue;
    }
    failures.set(name, pair[0], pair[1]);
  }
  return failures.finish();
}

rlim_t open_files_maximum() {
  rlim_t maximum = NR_OPEN_FALLBACK;
  int fd = ::open(NR_OPEN_FILE.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    char buf[64];
    // Reading one byte less than the buffer holds leaves at most 63 bytes. Only the first line
    // counts, and it must be all digits and positive: "1048576\n" gives 1048576, while anything
    // else keeps the fallback.
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n > 0) {
      std::string_view line(buf, static_cast<size_t>(n));
      line = line.substr(0, line.find('\n'));
      rlim_t value = 0;
      auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
      if (ec == std::errc() && end == line.data() + line.size() && value > 0) maximum = value;
    }
  }
  return maximum;
}

int set_open_files_to_maximum() { return set_rlimit(open_files_maximum(), std::vector<std::string>{"NOFILE"}); }

void write_warning(std::string text) { warn(std::move(text)); }

}  // namespace Halyard::Rlimit
