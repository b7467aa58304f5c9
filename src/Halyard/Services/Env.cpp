/*
 * Rebuilds the process environment before a daemon is started and keeps answering questions about
 * the caller's original environment afterwards. setup_env_for_starting_a_daemon saves a few caller
 * variables the first time it runs, then cleans the environment down to the kept names. It drops
 * the caller's temporary, terminal and locale settings and loads the locale from the system locale
 * file. It then sets a fixed identity, TZ and working directory. The inherited_* accessors,
 * run_as_a_units_process and caller_term read the live environment until that first cleaning, and
 * the saved values from then on. clear_inherited goes back to the live reading.
 */
#include "Halyard/Services/Env.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "Halyard/Env.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/Sys/Fd.hpp"
#include "Halyard/Timezones.hpp"

extern char** environ;

namespace Halyard::Services::Env {
namespace {

// Variables the tool itself reads after the daemon environment dropped
// them: their values when the environment was cleaned.
struct Saved {
  // Once true, every accessor answers from the fields below rather than from the current
  // environment, which no longer holds these variables.
  bool cleaned = false;
  std::optional<std::string> rpm_lock;
  std::optional<std::string> base_install;
  // Only whether INVOCATION_ID was present matters, so its value is not kept.
  bool invocation_id = false;
  std::optional<std::string> term;
};
Saved& saved() {
  static Saved s;
  return s;
}

std::optional<std::string> current(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

bool is_locale_name(std::string_view name) {
  static constexpr std::string_view NAMES[] = {
      "LANG",       "LANGUAGE",   "LC_ALL",     "LC_CTYPE",   "LC_NUMERIC",   "LC_TIME",        "LC_COLLATE",
      "LC_MONETARY", "LC_MESSAGES", "LC_PAPER", "LC_NAME",    "LC_ADDRESS",   "LC_TELEPHONE",   "LC_MEASUREMENT",
      "LC_IDENTIFICATION"};
  return std::find(std::begin(NAMES), std::end(NAMES), name) != std::end(NAMES);
}

bool is_locale_value(std::string_view value) {
  // Only letters, digits and . _ - @ : are accepted, up to 128 characters: "en_US.UTF-8" passes,
  // while a value with a space, slash or quote is skipped.
  return !value.empty() && value.size() <= 128 && std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '@' || c == ':';
  });
}

// The caller's locale variables: every name that is or could be one.
void unset_locale() {
  std::vector<std::string> names;
  // Names are gathered first and unset afterwards, because unsetenv changes environ while it is
  // being walked.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    // Any LC_ prefix counts here, which is wider than the names parse_locale_file accepts, so
    // unknown LC_ variables go too.
    if (name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_")) names.emplace_back(name);
  }
  for (const auto& name : names) ::unsetenv(name.c_str());
}

// The system's locale file, followed through a link as the service manager
// does (a root-owned directory); nothing when it cannot be read.
std::string read_locale_file() {
  // O_NONBLOCK keeps the open from waiting on a FIFO; fstat then turns away anything that is not a
  // regular file, and files over 64 KiB.
  Sys::UniqueFd fd(::open(SYSTEM_LOCALE_FILE.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 65536) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read that would pass 64 KiB stops the loop, keeping the text read so far.
    if (n <= 0 || text.size() + static_cast<size_t>(n) > 65536) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

void set_system_locale() {
  bool lang = false;
  for (const auto& [name, value] : parse_locale_file(read_locale_file())) {
    ::setenv(name.c_str(), value.c_str(), 1);
    lang = lang || name == "LANG";
  }
  // Without a LANG line in the file, the fallback locale is set so that a daemon always gets LANG.
  if (!lang) ::setenv("LANG", FALLBACK_LOCALE.c_str(), 1);
}

}  // namespace

std::optional<std::string> inherited_rpm_lock_holder() {
  return saved().cleaned ? saved().rpm_lock : current(RPM_LOCK_VARIABLE);
}

std::optional<std::string> inherited_base_install() {
  return saved().cleaned ? saved().base_install : current(BASE_INSTALL_VARIABLE);
}

bool run_as_a_units_process(bool from_systemd, pid_t parent) {
  if (from_systemd) return true;
  // Requires both a parent of pid 1 and the INVOCATION_ID mark, taken from the saved flag once the
  // environment has been cleaned.
  const bool marked = saved().cleaned ? saved().invocation_id : current("INVOCATION_ID").has_value();
  return parent == 1 && marked;
}

// The next setup call saves the variables again from whatever the environment then holds.
void clear_inherited() { saved() = {}; }

std::optional<std::string> caller_term() { return saved().cleaned ? saved().term : current("TERM"); }

std::vector<std::pair<std::string, std::string>> parse_locale_file(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still parsed, and the loop ends after it.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    const size_t eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    // Quotes are stripped only when the same quote closes the value: "\"C.UTF-8\"" gives C.UTF-8,
    // while an unmatched quote stays and then fails is_locale_value.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (!is_locale_name(name) || !is_locale_value(value)) continue;
    // A repeated name keeps its first position but takes the later value.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& kv) { return kv.first == name; });
    if (it != out.end()) it->second = value;
    else out.emplace_back(name, value);
  }
  return out;
}

void setup_env_for_starting_a_daemon(bool run_by_systemd_for_this_service) {
  // Saved only on the first call; a second call would find these variables already removed.
  if (!saved().cleaned) {
    saved().rpm_lock = current(RPM_LOCK_VARIABLE);
    saved().base_install = current(BASE_INSTALL_VARIABLE);
    saved().invocation_id = current("INVOCATION_ID").has_value();
    saved().term = current("TERM");
    saved().cleaned = true;
  }
  std::vector<std::string> keep = EXTRA_KEEP;
  // The systemd names are kept only when the unit itself runs this service.
  if (run_by_systemd_for_this_service) keep.insert(keep.end(), SYSTEMD_KEEP.begin(), SYSTEMD_KEEP.end());
  Halyard::Env::clean_env(keep);
  ::unsetenv(RPM_LOCK_VARIABLE);
  ::unsetenv(BASE_INSTALL_VARIABLE);
  // A caller's temporary directory (a user's home) is no place for a root
  // daemon's files.
  for (const char* name : {"TMP", "TEMP", "TMPDIR"}) ::unsetenv(name);
  // A daemon has no terminal: the caller's one says nothing about it.
  ::unsetenv("TERM");
  // The caller's locale goes before the system one is set, so a leftover LC_ALL cannot override
  // it.
  unset_locale();
  set_system_locale();
  ::setenv("HOME", DAEMON_HOME.c_str(), 1);
  ::setenv("USER", DAEMON_USER.c_str(), 1);
  ::setenv("LOGNAME", DAEMON_USER.c_str(), 1);
  ::setenv("SHELL", DAEMON_SHELL.c_str(), 1);
  ::setenv("RESTARTSRV", "1", 1);
  ::setenv("TZ", Timezones::calculate_TZ_env().c_str(), 1);
  // Runs last; on failure the environment has already been rewritten when the exception is thrown.
  if (::chdir(DAEMON_CWD.c_str()) != 0) {
    int err = errno;
    throw Exception::create_raw("Generic", "The system failed to change to the directory \"" + DAEMON_CWD +
                                               "\": " + errno_text(err));
  }
}

}  // namespace Halyard::Services::Env
