#pragma once
// Reads the Linux process table from /proc: lists of process records, the
// PIDs that run a given program, and the matching rules behind both.
//
// These answers decide which processes the tool terminates, so the matching
// is strict: whole names only, case-insensitive, never PIDs below
// RESERVED_PIDS, and a pattern that matches the empty text matches nothing.
// No child process is started unless /proc is unusable (then `parse_ps`).

#include <sys/types.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Halyard/Regex.hpp"

namespace Halyard::PsParser {

/// Read /proc (true) or always use the fallback reader.
inline bool READ_PROC = true;
/// Mount point of the proc file system; every /proc reader of the system
/// (process identity, termination, open-file and port scans) uses it, so tests
/// point it at a fixture tree.
inline std::string PROC_PATH = "/proc";
/// File under PROC_PATH whose readability shows that /proc is usable.
inline std::string PROBE_FILE = "uptime";
/// Program names whose first non-option argument is the script they run.
inline std::vector<std::string> KNOWN_INTERPRETERS = {"perl", "python", "ruby", "php",  "node", "nodejs", "lua",
                                                      "bash", "sh",     "dash", "ash",  "zsh",  "ksh",    "mksh",
                                                      "tclsh", "wish",  "awk",  "gawk", "mawk"};
/// PIDs below this are kernel or early-boot processes, never reported as matches.
inline constexpr pid_t RESERVED_PIDS = 300;
/// Brackets around the short name of a process without a command line.
inline constexpr char SHORT_NAME_OPEN = '[';
inline constexpr char SHORT_NAME_CLOSE = ']';

struct Options {
  bool resolve_uids = false;   // user = account name instead of the uid
  bool memory_stats = false;   // fill mem
  bool elapsed_stats = false;  // fill elapsed
  bool cpu_stats = false;      // fill cpu
  bool exclude_self = false;   // leave out the calling process
  bool exclude_kernel = false; // leave out PIDs below RESERVED_PIDS and kernel threads
  std::optional<pid_t> want_pid;
  std::optional<uid_t> want_uid;
  bool skip_cmdline = false;   // command is the bracketed short name
  bool skip_stat = false;      // no nice/state/ppid/command; requires skip_cmdline
};

/// One process. Fields other than pid/user/uid are absent with skip_stat or
/// when their statistic was not asked for.
struct Record {
  pid_t pid = 0;
  std::string user;  // "root" for uid 0, else the account name (resolve_uids) or the uid
  uid_t uid = 0;
  std::optional<long> nice;
  std::optional<char> state;
  std::optional<pid_t> ppid;
  std::optional<std::string> command;
  std::optional<double> mem;       // percent of physical memory resident
  std::optional<double> cpu;       // percent of one CPU over the process's life
  std::optional<long> elapsed;     // seconds since the process started
};

/// What to look for: one program name, several, or a compiled pattern.
/// Names are compared whole and case-insensitively, each taken literally.
/// A default-constructed value means "nothing" and matches no process.
class NameOrPattern {
 public:
  NameOrPattern() = default;
  NameOrPattern(const char* name) : NameOrPattern(std::string(name)) {}
  NameOrPattern(std::string name);
  NameOrPattern(std::vector<std::string> names);
  NameOrPattern(std::shared_ptr<const Regex> pattern);

  bool defined() const { return defined_; }
  /// The pattern used to match names (built from the names when needed);
  /// null when undefined.
  const Regex* pattern() const { return pattern_.get(); }
  /// The name when exactly one plain name was given (not a list).
  const std::string* single_name() const { return single_ ? &names_.front() : nullptr; }
  const std::vector<std::string>& names() const { return names_; }
  bool is_list() const { return defined_ && !single_ && !compiled_; }
  /// Message text: the names joined with `separator`, or the pattern text.
  std::string text(std::string_view separator) const;

 private:
  bool defined_ = false;
  bool single_ = false;
  bool compiled_ = false;
  std::vector<std::string> names_;
  std::shared_ptr<const Regex> pattern_;
};

/// Allowed owners: uids as digits or account names. Absent means anyone.
using Owners = std::optional<std::vector<std::string>>;

/// Process records in /proc directory order (empty when /proc cannot be
/// opened). Falls back to `parse_ps` when READ_PROC is off or PROBE_FILE is
/// unreadable. Throws InvalidArgument naming the option when skip_stat is
/// combined with exclude_kernel, cpu_stats or elapsed_stats, or lacks skip_cmdline.
std::vector<Record> fast_parse_ps(const Options& options = {});

/// The fallback reader's records for the same options (reads `ps` output).
std::vector<Record> parse_ps(const Options& options = {});

/// Record of `pid` with every statistic and resolved user; nothing when there
/// is no such process (or it is the caller itself).
std::optional<Record> get_pid_info(pid_t pid);

/// Every descendant of `ppids`, each once: for each given PID its direct
/// children in table order, then each child's descendants in turn.
std::vector<pid_t> get_child_pids(std::span<const pid_t> ppids);

/// PIDs (≥ RESERVED_PIDS) whose program matches `deadcmd` and whose owner is
/// allowed; when not running as root only the caller's own uid is allowed.
std::vector<pid_t> get_pids_by_name(const NameOrPattern& deadcmd, const Owners& allowed_owners = std::nullopt);

/// Pattern text of the interpreter names: the alternatives of
/// KNOWN_INTERPRETERS followed by an optional version ("python3.11").
std::string get_known_interpreters_regex();

/// The matching rule for one process. `name` is the reduced first word of its
/// command line, `args` the reduced remaining words, `file` the last component
/// of its executable link. A login-shell "-" prefix and a trailing ":" of the
/// name are ignored; an interpreter also goes by its script's name (see
/// script_word), never by a word that is no script.
bool _proc_matches_regex(const Regex& pattern, std::string_view name, std::span<const std::string_view> args,
                         const NameOrPattern& deadcmd, std::string_view file);

/// Validates the option combination (shared with the fallback reader).
void _check_options(const Options& options);

}  // namespace Halyard::PsParser
