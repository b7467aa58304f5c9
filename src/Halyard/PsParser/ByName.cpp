// Finding processes by program name: the matching rule and the scan.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <unordered_set>

#include "Halyard/Proc/Basename.hpp"
#include "Halyard/Proc/Bin.hpp"
#include "Halyard/PsParser.hpp"
#include "Halyard/PsParser/ProcFiles.hpp"
#include "Halyard/PsParser/Script.hpp"
#include "Halyard/PwUtils.hpp"

namespace Halyard::PsParser {
namespace {

bool is_space_or_nul(char c) {
  return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Kept for the rest of the run: built on first use.
const Regex& interpreter_pattern() {
  static const Regex re("^(?:" + get_known_interpreters_regex() + ")$");
  return re;
}

// The reduced program name of a command word, as a view into `word`:
// absolute paths lose their directories (relative ones keep them).
std::string_view reduce(std::string_view word) {
  if (word.empty() || word[0] != '/') return word;
  while (word.size() > 1 && word.back() == '/') word.remove_suffix(1);
  return word.substr(word.rfind('/') + 1);
}

// Splits a command line at runs of white space or NUL bytes, reducing every
// word; a leading separator gives an empty first word, trailing ones give
// nothing (so an all-blank line has an empty name).
size_t split_words(std::string_view text, std::vector<std::string_view>& words) {
  words.clear();
  size_t i = 0;
  if (i < text.size() && is_space_or_nul(text[i])) {
    words.emplace_back();
    while (i < text.size() && is_space_or_nul(text[i])) ++i;
  }
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && !is_space_or_nul(text[i])) ++i;
    words.push_back(reduce(text.substr(start, i - start)));
    while (i < text.size() && is_space_or_nul(text[i])) ++i;
  }
  return words.size();
}

// Allowed owners as uids; nothing means everyone.
std::optional<std::unordered_set<uid_t>> owner_set(const Owners& owners) {
  if (::geteuid() != 0) return std::unordered_set<uid_t>{::geteuid()};
  if (!owners) return std::nullopt;
  std::unordered_set<uid_t> set;
  for (const auto& o : *owners)
    if (auto uid = PwUtils::normalize_to_uid(o)) set.insert(*uid);
  return set;
}

bool proc_usable() {
  return READ_PROC && ::access((PROC_PATH + "/" + PROBE_FILE).c_str(), R_OK) == 0;
}

}  // namespace

NameOrPattern::NameOrPattern(std::string name) : defined_(true), single_(true) {
  names_.push_back(std::move(name));
  pattern_ = std::make_shared<Regex>("^(?:" + Regex::quote(names_.front()) + ")$", Regex::CASELESS);
}

NameOrPattern::NameOrPattern(std::vector<std::string> names) : defined_(true), names_(std::move(names)) {
  std::string alt;
  for (const auto& n : names_) {
    if (&n != &names_.front()) alt += '|';
    alt += Regex::quote(n);
  }
  pattern_ = std::make_shared<Regex>("^(?:" + alt + ")$", Regex::CASELESS);
}

NameOrPattern::NameOrPattern(std::shared_ptr<const Regex> pattern)
    : defined_(pattern != nullptr), compiled_(true), pattern_(std::move(pattern)) {}

std::string NameOrPattern::text(std::string_view separator) const {
  if (compiled_) return pattern_ ? pattern_->pattern() : std::string();
  std::string out;
  for (const auto& n : names_) {
    if (&n != &names_.front()) out += separator;
    out += n;
  }
  return out;
}

std::string get_known_interpreters_regex() {
  std::string alt;
  for (const auto& n : KNOWN_INTERPRETERS) {
    if (!alt.empty()) alt += '|';
    alt += Regex::quote(n);
  }
  // A version may follow the name: python3, python3.11, perl5.36.
  return "(?:" + alt + ")(?:[0-9]+(?:\\.[0-9]+)*)?";
}

bool _proc_matches_regex(const Regex& pattern, std::string_view name, std::span<const std::string_view> args,
                         const NameOrPattern& deadcmd, std::string_view file) {
  if (name.find_first_of("-:") != std::string_view::npos) {
    if (!name.empty() && name.front() == '-') name.remove_prefix(1);  // login shell
    if (!name.empty() && name.back() == ':') name.remove_suffix(1);   // "sshd: user@pts/0"
  }
  // An interpreter goes by its script's name too; a word that is no script
  // (a positional parameter of `sh -s`, inline code) names nothing.
  std::optional<std::string_view> script;
  if (interpreter_pattern().match(name)) script = script_word(name, args);
  if (const std::string* single = deadcmd.single_name(); single && !file.empty() && file == *single) return true;
  if (pattern.match(name)) return true;
  return script && pattern.match(*script);
}

std::vector<pid_t> get_pids_by_name(const NameOrPattern& deadcmd, const Owners& allowed_owners) {
  std::vector<pid_t> found;
  const Regex* pattern = deadcmd.pattern();
  if (!deadcmd.defined() || !pattern) return found;
  // A pattern that accepts the empty text would accept every process.
  if (pattern->match("")) return found;
  const auto owners = owner_set(allowed_owners);

  std::vector<std::string_view> words;
  DIR* dir = proc_usable() ? ::opendir(PROC_PATH.c_str()) : nullptr;
  if (dir) {
    const int dfd = ::dirfd(dir);
    std::string cmdline;
    char rel[320];
    char exe[4096];
    while (dirent* e = ::readdir(dir)) {
      auto pid = ProcFiles::pid_of_entry(e->d_name);
      if (!pid || *pid < RESERVED_PIDS) continue;
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, 0) != 0) continue;
      if (owners && !owners->count(st.st_uid)) continue;
      // No readable exe link: a kernel thread, or a process we may not inspect.
      std::snprintf(rel, sizeof rel, "%s/exe", e->d_name);
      ssize_t n = ::readlinkat(dfd, rel, exe, sizeof exe);
      if (n <= 0) continue;
      std::string_view exe_path(exe, static_cast<size_t>(n));
      std::snprintf(rel, sizeof rel, "%s/cmdline", e->d_name);
      if (!ProcFiles::read_at(dfd, rel, cmdline)) continue;
      if (split_words(cmdline, words) == 0 || words.front().empty()) continue;
      std::string_view file = exe_path.substr(exe_path.rfind('/') + 1);
      if (_proc_matches_regex(*pattern, words.front(), std::span(words).subspan(1), deadcmd, file))
        found.push_back(*pid);
    }
    ::closedir(dir);
    return found;
  }

  // Without /proc: the process list of the fallback reader.
  Options o;
  o.exclude_kernel = true;
  for (const Record& r : fast_parse_ps(o)) {
    if (owners && !owners->count(r.uid)) continue;
    if (!r.command) continue;
    if (split_words(*r.command, words) == 0 || words.front().empty()) continue;
    std::string bin = Proc::Bin::getbin(std::to_string(r.pid));
    std::string_view file = std::string_view(bin).substr(bin.rfind('/') + 1);
    if (bin.empty()) file = {};
    if (_proc_matches_regex(*pattern, words.front(), std::span(words).subspan(1), deadcmd, file))
      found.push_back(r.pid);
  }
  return found;
}

}  // namespace Halyard::PsParser
