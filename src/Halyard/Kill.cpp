#include "Halyard/Kill.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "Halyard/Exception.hpp"
#include "Halyard/Logger.hpp"
#include "Halyard/Proc/PidFile.hpp"
#include "Halyard/PsParser.hpp"
#include "Halyard/PsParser/Fallback.hpp"
#include "Halyard/PsParser/ProcFiles.hpp"
#include "Halyard/PwUtils.hpp"
#include "Halyard/Signal/Numbers.hpp"
#include "Halyard/Sys/UserOutput.hpp"
#include "Halyard/Term/PendingLine.hpp"
#include "Halyard/Term/Visible.hpp"

namespace Halyard::Kill {
namespace {

using namespace PsParser::ProcFiles;

// Whether the progress line that say() writes piece by piece ("Terminating
// 42 ...", dots, "done") is open. While it is, it is registered as the
// pending line, so that a log echo or warning ends it before writing; and a
// line someone else left open ("Starting exim...") is ended before ours.
bool& line_open() {
  static bool open = false;
  return open;
}

void write_out(const std::string& text) { Sys::UserOutput::write(STDOUT_FILENO, text); }

// Texts name processes and patterns from definitions: control characters shown.
void say(const std::string& text) {
  if (text.empty()) return;
  const void* const self = &line_open();
  Term::PendingLine::finish_before_write(STDOUT_FILENO, self);
  write_out(Term::visible(text));
  line_open() = text.back() != '\n';
  if (line_open()) {
    Term::PendingLine::opened(self, STDOUT_FILENO, [] {
      write_out("\n");
      line_open() = false;
    });
  } else {
    Term::PendingLine::closed(self);
  }
}

// Ends our progress line, unless another writer has ended it meanwhile.
void end_line() {
  if (line_open()) say("\n");
}

void sleep_for(double seconds) {
  timespec ts{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The targets, each pinned by its start time when /proc shows it, so that a
// PID that is freed and reused during the wait is never taken for the
// original process (and never gets the KILL meant for it).
class Targets {
 public:
  explicit Targets(const std::vector<pid_t>& pids) : pids_(pids) {
    for (pid_t p : pids_) starts_.push_back(start_ticks(p));
  }
  const std::vector<pid_t>& all() const { return pids_; }
  // Targets that still run and are the same process. A zombie has ended:
  // nothing is left to signal, only its parent's wait removes it.
  std::vector<pid_t> alive() const {
    std::vector<pid_t> out;
    for (size_t i = 0; i < pids_.size(); ++i) {
      // Signal 0 probe: EPERM means it exists but is not ours to signal.
      if (::kill(pids_[i], 0) != 0 && errno != EPERM) continue;
      if (starts_[i] && start_ticks(pids_[i]) != starts_[i]) continue;
      if (starts_[i] && !Proc::PidFile::runs(pids_[i])) continue;
      out.push_back(pids_[i]);
    }
    return out;
  }

 private:
  std::vector<pid_t> pids_;
  std::vector<std::optional<unsigned long long>> starts_;
};

void reap_own_children(const std::vector<pid_t>& pids) {
  for (pid_t p : pids) {
    int status;
    ::waitpid(p, &status, WNOHANG);  // ECHILD for processes that are not ours
  }
}

std::string join_pids(const std::vector<pid_t>& pids, const char* sep) {
  std::string out;
  for (pid_t p : pids) {
    if (!out.empty()) out += sep;
    out += std::to_string(p);
  }
  return out;
}

// PIDs that may be signalled: positive, not PID 1, not the caller's lineage,
// not immune, each once in the order given.
std::vector<pid_t> signallable(const std::vector<pid_t>& pids, const std::set<pid_t>& immune) {
  const std::set<pid_t> lineage = own_lineage();
  std::vector<pid_t> out;
  std::set<pid_t> seen;
  for (pid_t p : pids)
    if (p > 1 && !lineage.count(p) && !immune.count(p) && seen.insert(p).second) out.push_back(p);
  return out;
}

}  // namespace

std::set<pid_t> own_lineage() {
  std::set<pid_t> out{::getpid(), ::getppid(), 1};
  pid_t p = ::getppid();
  // Bounded: a damaged table must not loop.
  for (int depth = 0; p > 1 && depth < 4096; ++depth) {
    std::string text;
    Stat s;
    if (!read_path(PsParser::PROC_PATH + "/" + std::to_string(p) + "/stat", text) || !parse_stat(text, s)) break;
    auto parent = to_pid(s.field(PROC_STAT_PPID));
    if (!parent || out.count(*parent)) break;
    out.insert(*parent);
    p = *parent;
  }
  return out;
}

int _kill_group(int signal, const std::vector<pid_t>& pids) {
  int sent = 0;
  for (pid_t p : pids) {
    if (p < 1) continue;
    if (::kill(p, signal) == 0) {
      ++sent;
    } else if (errno != ESRCH) {
      Logger::default_logger().warn("Failed to send SIG" + Signal::Numbers::name_of(signal) + " to process " +
                                    std::to_string(p) + ": " + errno_text(errno));
    }
  }
  return sent;
}

bool _safekill_multipid(const std::vector<pid_t>& given, bool verbose, double wait, const std::set<pid_t>& immune,
                        const std::string& given_text) {
  if (wait <= 0) wait = DEFAULT_WAIT;
  const Targets targets(signallable(given, immune));
  const std::vector<pid_t>& pids = targets.all();
  const std::string text = given_text.empty() ? join_pids(pids, SEPARATOR) : given_text;
  if (verbose) say("Terminating " + text + " ...");
  const char* done = "done\n";

  if (_kill_group(SIGTERM, pids) == 0) {
    if (verbose) say("nothing to terminate\n");
    return false;
  }
  double waited = 0;
  bool some_alive = true;
  while (some_alive && waited <= wait) {
    if (verbose) say(".");
    some_alive = !targets.alive().empty();
    if (!some_alive) {
      if (verbose) say(done);
      return true;
    }
    double step = waited <= 0.01 ? 0.0025 : waited <= 0.5 ? 0.01 : 0.05;
    sleep_for(step);
    waited += step;
    reap_own_children(pids);
  }

  if (verbose) {
    end_line();
    say(text + " did not end after SIGTERM, sending SIGKILL ...");
  }
  if (_kill_group(SIGKILL, targets.alive()) == 0) {
    if (verbose) say(done);
    return true;
  }
  some_alive = true;
  while (some_alive && waited <= 2 * wait) {
    if (verbose) say(".");
    some_alive = !targets.alive().empty();
    if (!some_alive) {
      if (verbose) say(done);
      return true;
    }
    sleep_for(0.1);
    waited += 0.1;
    reap_own_children(pids);
  }
  if (verbose) {
    end_line();
    say("Could not terminate " + text + ".\n");
  }
  return false;
}

bool safekill_multipid(const std::vector<pid_t>& pids, bool verbose, double wait) {
  return _safekill_multipid(pids, verbose, wait, {}, "");
}

bool safekill(const PsParser::NameOrPattern& deadcmd, bool verbose, double wait, const std::vector<pid_t>& immune,
              const PsParser::Owners& owners) {
  const std::string text = deadcmd.text(SEPARATOR);
  std::set<pid_t> immune_set(immune.begin(), immune.end());
  immune_set.insert(::getpid());
  std::vector<pid_t> pids = signallable(PsParser::get_pids_by_name(deadcmd, owners), immune_set);
  if (pids.empty()) {
    if (verbose) say("No process matches " + text + ".\n");
    return false;
  }
  return _safekill_multipid(pids, verbose, wait, immune_set, text);
}

KillallResult killall(const std::string& signal_arg, const PsParser::NameOrPattern& deadcmd, bool verbose,
                      const std::vector<pid_t>& immune, const PsParser::Owners& owners) {
  std::string sig;
  for (char c : signal_arg)
    if (c != '-' && c != ' ' && c != '\t' && c != '\n') sig += c;
  _verify_proc_mounted();

  std::optional<int> number;
  if (PwUtils::is_all_digits(sig)) {
    if (sig.size() <= 3 && std::stoi(sig) < NSIG) number = std::stoi(sig);
  } else if (!sig.empty()) {
    number = Signal::Numbers::number_of(sig);
  }
  bool empty_target = !deadcmd.defined() || (!deadcmd.pattern() && deadcmd.names().empty()) ||
                      (deadcmd.single_name() && deadcmd.single_name()->empty());
  if (!number || empty_target) return {false, 0, "Invalid arguments: a signal and a program name are required."};

  auto refused = [](const std::string& name) {
    if (name.size() != REFUSED_PROGRAM.size()) return false;
    for (size_t i = 0; i < name.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(name[i])) != std::tolower(static_cast<unsigned char>(REFUSED_PROGRAM[i])))
        return false;
    return true;
  };
  for (const auto& n : deadcmd.names())
    if (refused(n))
      throw Exception::create("InvalidArgument", {{"message", "Refusing to signal every \"" + n + "\" process."}});

  std::set<pid_t> immune_set(immune.begin(), immune.end());
  immune_set.insert(::getpid());
  std::vector<pid_t> signalled;
  for (pid_t p : signallable(PsParser::get_pids_by_name(deadcmd, owners), immune_set)) {
    if (::kill(p, *number) == 0) {
      signalled.push_back(p);
    } else if (errno != ESRCH) {
      Logger::default_logger().warn("Failed to send SIG" + Signal::Numbers::name_of(*number) + " to process " +
                                    std::to_string(p) + ": " + errno_text(errno));
    }
  }
  KillallResult r;
  r.status = true;
  r.count = static_cast<int>(signalled.size());
  r.summary = std::to_string(r.count) + (r.count == 1 ? " process" : " processes");
  if (!signalled.empty()) r.summary += " (" + join_pids(signalled, " ") + ")";
  r.summary += " matching " + deadcmd.text(SEPARATOR) + " sent SIG" + Signal::Numbers::name_of(*number) + ".";
  if (verbose) say(r.summary + "\n");
  return r;
}

std::pair<bool, std::string> _verify_proc_mounted() {
  const std::string probe = PsParser::PROC_PATH + "/" + PsParser::PROBE_FILE;
  const std::string ok = "/proc is mounted.";
  if (::access(probe.c_str(), F_OK) == 0) return {true, ok};
  if (::geteuid() != 0) return {false, PsParser::PROC_PATH + " is not mounted, and only root can mount it."};
  say(PsParser::PROC_PATH + " is not mounted.\n");
  say("Mounting the proc file system on " + PsParser::PROC_PATH + " ...\n");
  PsParser::Fallback::capture_output({MOUNT_PROGRAM, "-t", "proc", "proc", PsParser::PROC_PATH});
  say("Done.\n");
  if (::access(probe.c_str(), F_OK) != 0) return {false, "Failed to mount the proc file system on " + PsParser::PROC_PATH + "."};
  return {true, ok};
}

}  // namespace Halyard::Kill
