#include "Halyard/RestartSrv/Entry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

#include "Halyard/Exception.hpp"
#include "Halyard/Global.hpp"
#include "Halyard/Inherited.hpp"
#include "Halyard/Logger.hpp"
#include "Halyard/Logger/Files.hpp"
#include "Halyard/Output.hpp"
#include "Halyard/Output/Formatted/Terminal.hpp"
#include "Halyard/Regex.hpp"
#include "Halyard/RestartSrv/Args.hpp"
#include "Halyard/RestartSrv/Help.hpp"
#include "Halyard/RestartSrv/Interruption.hpp"
#include "Halyard/RestartSrv/Invocation.hpp"
#include "Halyard/RestartSrv/Legacy.hpp"
#include "Halyard/RestartSrv/RunRecord.hpp"
#include "Halyard/RestartSrv/Systemd.hpp"
#include "Halyard/Rlimit/Boot.hpp"
#include "Halyard/SafeRun/Children.hpp"
#include "Halyard/SafeRun/Object.hpp"
#include "Halyard/ServiceManager.hpp"
#include "Halyard/ServiceManager/Manager/Initd.hpp"
#include "Halyard/Services/Env.hpp"
#include "Halyard/Services/Log.hpp"
#include "Halyard/Services/Log/Display.hpp"
#include "Halyard/Sys/Signals.hpp"
#include "Halyard/Sys/UserOutput.hpp"
#include "Halyard/Term/PendingLine.hpp"
#include "Halyard/Term/Visible.hpp"
#include "Halyard/Term/Warning.hpp"
#include "Halyard/Time/Local.hpp"
#include "Halyard/Validate/Service.hpp"

namespace Halyard::RestartSrv::Entry {
namespace {

std::unique_ptr<ServiceManager::Base> g_current;

const char* const kStatusHeading = "Service status";
const char* const kErrorHeading = "Service error";

// Messages written here carry exception texts, which quote systemctl, files
// and names: their control characters are made visible, and a progress line
// left open on the same terminal is ended first.
void write_fd(int fd, const std::string& raw_text) {
  const std::string text = Term::visible(raw_text);
  Term::PendingLine::finish_before_write(fd);
  Sys::UserOutput::write(fd, text);
}

// "Fail with a message": standard error, then status 255.
int fail(const std::string& message) {
  write_fd(2, message.empty() || message.back() == '\n' ? message : message + "\n");
  return FAILURE_STATUS;
}

// The process the handlers below belong to. A forked copy of the tool (the
// helper that launches a daemon) shares its process group and gets the same
// Ctrl-C, but must neither end the run's helpers nor write the run's record
// and log: it ends by the signal as if it had no handler.
volatile sig_atomic_t g_handler_owner = 0;

// TERM and INT (Ctrl-C) end the run; only async-signal-safe calls here.
extern "C" void on_end(int sig) {
  if (::getpid() != static_cast<pid_t>(g_handler_owner)) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);  // delivered when the handler returns
    return;
  }
  // The tool's own helpers (queries, captured commands such as a waiting
  // `systemctl restart`) must not run on without it. A daemon already started
  // and in a session of its own is not among them. An init script still
  // running ends with its process group, a daemon it put in the background
  // there included (that start was aborted): its intermediate process, told
  // of our end, sees to that and holds the run lock until it is done. The
  // kernel drops our hold on the lock when the process ends.
  SafeRun::Children::end_all(SafeRun::Object::SAFEKILL_TIMEOUT);
  // A restart ended between its stop and its start leaves the service down:
  // the monitor may bring it back, and the log says so.
  Interruption::interrupted(sig);
  // A fleet's time-out ends runs with TERM: exactly then it needs the record.
  RunRecord::write_terminated(sig);
  ::_exit(sig == SIGINT ? INTERRUPTED_STATUS : TERMINATED_STATUS);
}

class EndHandlers {
 public:
  EndHandlers() {
    g_handler_owner = ::getpid();
    struct sigaction sa {};
    sa.sa_handler = on_end;
    sigemptyset(&sa.sa_mask);
    Sys::add_ending_signals(sa.sa_mask);
    ::sigaction(SIGTERM, &sa, &old_term_);
    // An INT the caller ignores stays ignored: a shell starts its background
    // commands so, to keep them from the terminal's Ctrl-C.
    struct sigaction now {};
    if (::sigaction(SIGINT, nullptr, &now) == 0 && now.sa_handler != SIG_IGN)
      int_set_ = ::sigaction(SIGINT, &sa, &old_int_) == 0;
  }
  ~EndHandlers() {
    ::sigaction(SIGTERM, &old_term_, nullptr);
    if (int_set_) ::sigaction(SIGINT, &old_int_, nullptr);
  }
  EndHandlers(const EndHandlers&) = delete;
  EndHandlers& operator=(const EndHandlers&) = delete;

 private:
  struct sigaction old_term_ {}, old_int_ {};
  bool int_set_ = false;
};

volatile sig_atomic_t g_hangup = 0;

extern "C" void on_hangup(int) { g_hangup = 1; }

bool same_file(int a, int b) {
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool any_contains(const std::vector<std::string>& args, std::string_view needle) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a.find(needle) != std::string::npos; });
}

bool any_equals(const std::vector<std::string>& args, std::string_view want) {
  return std::find(args.begin(), args.end(), want) != args.end();
}

// Leaves with status 0 when systemd itself stopped the unit by signal.
void exit_if_triggered_by_systemd_term_or_kill_signal(const std::vector<std::string>& args) {
  constexpr std::string_view kOption = "--systemd-service=";
  std::string unit;
  for (const auto& a : args) {
    if (a.find(kOption) == std::string::npos) continue;
    unit = a.starts_with(kOption) ? a.substr(kOption.size()) : a;
    break;
  }
  if (unit.empty() || !any_contains(args, "--stop") || !_parent_is_systemd()) return;
  auto [active, code, signal] = Systemd::get_code_and_signal_via_systemd(unit);
  if (active.value_or("") == "deactivating" && code.value_or("") == "killed" &&
      (signal.value_or("") == "TERM" || signal.value_or("") == "KILL")) {
    write_fd(2, "warning: systemd already ended the service with SIG" + *signal + "; nothing to stop.\n");
    if (RunRecord::active()) {
      RunRecord::current().action = "stop";
      RunRecord::current().result = RunRecord::NOTHING_DONE;
      RunRecord::finish(0);
    }
    std::fflush(nullptr);
    ::_exit(0);
  }
}

// What the action left behind, asked afresh: the status recorded during the
// action may be the one from before it (a restart whose start failed).
// A service that is not running has no status: the section is left out
// rather than shown empty (the error and failure lines say what happened).
void display_status(ServiceManager::Base& svc) {
  const std::string text = svc.status_now();
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return;
  svc.output_obj->display_message_set(kStatusHeading, text);
}

// What the daemon said is shown after the outcome is known: a failure to show
// it is a warning and never changes that outcome or the exit status.
void show_startup_log_for_srv(ServiceManager::Base& svc, bool failed) noexcept {
  try {
    if (!svc.output_obj) return;
    const ServiceManager::UnitProperties* unit = nullptr;
    auto& mgr = svc.service_manager();
    if (mgr.offers(ServiceManager::AdapterOp::ServiceViaSystemd)) unit = &mgr.service_via_systemd();
    Services::Log::Display display(svc.output_obj, svc.service_name(), unit);
    display.set_run_failed(failed);
    display.set_nothing_started(svc.restarted_gracefully());
    if (unit) {
      display.set_journal_unit(ServiceManager::Base::_get_systemd_name(svc.service_name()));
    } else if (auto* initd = dynamic_cast<ServiceManager::Manager::Initd*>(&mgr)) {
      if (auto failed = initd->generated_unit_failed()) display.set_journal_unit(*failed);
    }
    display.show_startup_log();
    if (RunRecord::active()) RunRecord::current().startup_log = display.shown_startup_log();
  } catch (const std::exception& e) {
    try {
      write_fd(2, "warning: The start-up log of \"" + svc.service() + "\" could not be shown: " +
                      Exception::get_string(e) + "\n");
    } catch (...) {
    }
  } catch (...) {
    try {
      write_fd(2, "warning: The start-up log of \"" + svc.service() + "\" could not be shown.\n");
    } catch (...) {
    }
  }
}

// Where the journals the start-up log may be read from stand, now that the
// run holds the lock and before it acts: the start-up log shows only what was
// written after this (neither the lines of a run that held the lock before,
// nor a restart by hand in the same second). Only runs that show a start-up
// log ask; a journal that cannot be read changes nothing of the run.
void mark_journals(ServiceManager::Base& svc, const std::vector<std::string>& args) noexcept {
  try {
    const std::string asked = requested_action(args);
    if (_parent_is_systemd() || asked.empty() || asked == "status" || asked == "check") return;
    // The unit systemd runs the service as; for an init script, also the
    // unit systemd generated from a script named after the service.
    const std::string unit = ServiceManager::Base::_get_systemd_name(svc.service_name());
    Services::Log::mark_journal(unit);
    if (unit != svc.service_name() && !svc.service_manager().offers(ServiceManager::AdapterOp::ServiceViaSystemd))
      Services::Log::mark_journal(svc.service_name());
  } catch (...) {
    // Unmarked: the start-up log falls back to the status report.
  }
}

bool show_fpm_status(ServiceManager::Base& svc, const std::string& program) {
  if (program.find("apache_php_fpm") == std::string::npos) return false;
  svc.status();
  write_fd(1, "\n");
  return true;
}

std::string success_phrase(const std::string& action) {
  if (action == "START") return " has been started.";
  if (action == "STOP") return " has been stopped.";
  if (action == "RESTART") return " has been restarted.";
  if (action == "RELOAD") return " has been reloaded.";
  return "";
}

}  // namespace

ServiceManager::Base* get_current_service() { return g_current.get(); }
void clear_current_service() { g_current.reset(); }
bool _parent_is_systemd() { return ::getppid() == 1; }

void outlive_the_caller() {
  // Writes to a closed pipe fail with EPIPE instead (Sys::UserOutput), and
  // a hang-up is noted for the error log; neither ends the run.
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_hangup;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGHUP, &sa, nullptr);
}

namespace {

// The program path, the arguments and the parent's command line are
// anybody's text: one invocation stays one line with its fields where they
// belong (the fields are separated by '|').
std::string trace_field(std::string_view text) {
  std::string shown = Term::visible_line(text);
  std::replace(shown.begin(), shown.end(), '|', '/');
  return shown;
}

}  // namespace

std::string trace_parent_field(std::string_view cmdline) {
  std::string joined;
  bool separated = false;
  for (char c : cmdline) {
    if (c == '\0') {
      separated = true;
      continue;
    }
    if (separated && !joined.empty()) joined += ' ';
    separated = false;
    joined += c;
  }
  std::string shown = trace_field(joined);
  auto b = shown.find_first_not_of(" \t");
  auto e = shown.find_last_not_of(" \t");
  return b == std::string::npos ? "" : shown.substr(b, e - b + 1);
}

void write_invocation_trace(const std::string& program, const std::vector<std::string>& args) {
  pid_t ppid = ::getppid();
  // Nor for the completion's question, which a shell asks on every TAB.
  if (ppid <= 1 || any_contains(args, "-check") || any_equals(args, "--list-actions")) return;
  std::string parent_cmd = "unknown";
  int cfd = ::open(("/proc/" + std::to_string(ppid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (cfd >= 0) {
    std::string raw;
    char buf[4096];
    ssize_t n;
    while (raw.size() < TRACE_PARENT_MAX && (n = ::read(cfd, buf, sizeof buf)) > 0)
      raw.append(buf, static_cast<size_t>(n));
    ::close(cfd);
    if (raw.size() > TRACE_PARENT_MAX) raw.resize(TRACE_PARENT_MAX);
    if (!raw.empty()) parent_cmd = trace_parent_field(raw);
  }

  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + trace_field(a);
  std::string record = "[" + Time::Local::localtime2timestamp() + "] program=" + trace_field(program) + " | args=" +
                       joined + " | ppid=" + std::to_string(ppid) + " | parent=" + parent_cmd + "\n";
  // A trace that cannot be written never stops the run, but says so: a full
  // or read-only disk should not go unnoticed. Without the log directory
  // there is nowhere to trace to, as on a host the product is not set up on.
  auto warn_unwritten = [](int err) {
    if (err != ENOENT)
      Term::warning("warning: the system failed to write the invocation trace \"" + TRACE_LOG + "\": " +
                    errno_text(err));
  };
  int fd = LogFiles::open_append_private(TRACE_LOG);
  if (fd < 0) return warn_unwritten(errno);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0600 && st.st_uid == ::geteuid()) ::fchmod(fd, 0600);
  errno = 0;
  if (!LogFiles::write_all(fd, record)) warn_unwritten(errno != 0 ? errno : EIO);
  ::close(fd);
}

namespace {

// The service the invoked name gives, for a run refused before its
// arguments are read.
std::optional<std::string> service_of_program(const std::string& program) {
  static const Regex invoked(R"((?:^|/)(?:start|stop|restartsrv_)([\w\-]+)$)");
  if (auto m = invoked.search(program); m && m->group(1) != PLACEHOLDER_SERVICE && m->group(1) != "base")
    return m->group(1);
  return std::nullopt;
}

// The options that make a run answer without a record: the usage text is
// for a reader, and the completion's word list is the completion's.
bool writes_record(const std::vector<std::string>& args) {
  return any_equals(args, "--json") && !any_equals(args, "--help") && !any_equals(args, "-h") &&
         !any_equals(args, "--list-actions");
}

}  // namespace

std::optional<int> run_unprivileged(uid_t euid, const std::string& program, const std::vector<std::string>& args) {
  if (euid == 0) return std::nullopt;
  if (any_equals(args, "--help") || any_equals(args, "-h")) {
    auto parsed = parse_invocation(program, args);
    if (auto* inv = std::get_if<Invocation>(&parsed); inv && inv->help) return Help::usage(inv->service);
  }
  const int status = fail(NOT_ROOT_MESSAGE);
  if (writes_record(args)) {
    RunRecord::begin(1);
    auto& r = RunRecord::current();
    r.service = service_of_program(program);
    r.result = "refused";
    r.failure = RunRecord::Failure{"refusal", NOT_ROOT_MESSAGE, std::nullopt};
    RunRecord::finish(status);
  }
  return status;
}

namespace {

// What a run ended with, for the error log and the run record.
struct Outcome {
  std::optional<std::string> service;
  std::optional<Exception> exception;  // the failure the run ended with (or tolerated)
  std::optional<std::string> refusal;  // the invocation was refused before anything was done
  std::optional<std::string> error;    // a failure that is no Exception object
  bool logged = false;                 // already in the error log
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The action the run performed, or else the one it was asked for.
std::string action_of(const std::vector<std::string>& args) {
  if (auto* svc = g_current.get()) {
    try {
      if (!svc->service_argv_action().empty()) return lower(svc->service_argv_action());
    } catch (...) {
    }
  }
  return requested_action(args);
}

// Every failure a run ends with is written to the error log once, with the
// identifier the user was shown, so that it can be looked up there.
void log_failure(const std::string& program, const std::vector<std::string>& args, const Outcome& o) {
  std::string cause;
  if (o.exception) cause = o.exception->full_kind() + ": " + o.exception->to_string();
  else if (o.refusal) cause = "refused: " + *o.refusal;
  else if (o.error) cause = *o.error;
  else return;
  while (!cause.empty() && cause.back() == '\n') cause.pop_back();
  // A refused invocation did nothing: the action it would have defaulted to
  // is not what was asked.
  const std::string action = o.refusal ? "" : action_of(args);
  const std::string invoked = program.substr(program.rfind('/') + 1);
  try {
    Logger::default_logger().logger({.message = "The run \"" + invoked + "\" failed (service \"" +
                                                o.service.value_or("") + "\", action \"" +
                                                (action.empty() ? "none" : action) + "\"): " + cause,
                                     .level = "error",
                                     .output = 0,
                                     .backtrace = false});
  } catch (...) {
  }
}

// A run whose caller went away (a hang-up, an output that closed or stopped
// taking anything) goes on to its end, and nobody sees how it ended: the
// error log says, whatever the outcome.
void log_caller_trouble(const std::string& program, const std::vector<std::string>& args, const Outcome& o,
                        int status, bool json) {
  std::vector<std::string> what;
  if (g_hangup) what.emplace_back("a hang-up (SIGHUP)");
  auto lost = [&what](const char* name, int fd) {
    const int err = Sys::UserOutput::failure(fd);
    if (err == 0) return;
    const std::string why = err == ETIMEDOUT ? "it took nothing for " +
                                                   std::to_string(Sys::UserOutput::STALL_LIMIT_MS / 1000) + " s"
                                             : errno_text(err);
    what.push_back(std::string("the loss of its ") + name + " (" + why + ")");
  };
  lost("standard output", json ? RunRecord::output_fd() : 1);
  lost("standard error", 2);
  if (what.empty()) return;
  std::string events;
  for (size_t i = 0; i < what.size(); ++i) events += (i == 0 ? "" : " and ") + what[i];
  const std::string action = o.refusal ? "" : action_of(args);
  const std::string invoked = program.substr(program.rfind('/') + 1);
  try {
    Logger::default_logger().logger({.message = "The run \"" + invoked + "\" (service \"" + o.service.value_or("") +
                                                "\", action \"" + (action.empty() ? "none" : action) +
                                                "\") went on to its end after " + events + ": exit status " +
                                                std::to_string(status) + ".",
                                     .level = "warn",
                                     .output = 0,
                                     .backtrace = false});
  } catch (...) {
  }
}

// With --json the records are the only thing on standard output: the tool's
// other writers (log echoes, kill progress, children) find standard error
// behind descriptor 1, and the records go to a private copy of the real
// standard output.
int divert_stdout_for_records() {
  int fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return 1;
  if (::dup2(2, 1) < 0) {
    ::close(fd);
    return 1;
  }
  return fd;
}

void fill_record(const std::vector<std::string>& args, const Outcome& o, int status) {
  auto& r = RunRecord::current();
  r.service = o.service;
  const std::string action = action_of(args);
  if (!action.empty()) r.action = action;
  if (o.exception) r.failure = RunRecord::failure_of(*o.exception);
  else if (o.refusal) r.failure = RunRecord::Failure{"refusal", *o.refusal, std::nullopt};
  else if (o.error) r.failure = RunRecord::Failure{"error", *o.error, std::nullopt};
  if (r.failure) {
    while (!r.failure->message.empty() && r.failure->message.back() == '\n') r.failure->message.pop_back();
  }
  // A refused invocation performed nothing: no action, whatever was asked.
  if (o.refusal) r.action.reset();
  r.result = RunRecord::result_for(status, o.exception ? &*o.exception : nullptr, o.refusal.has_value());
  // A run that succeeded without its action word being set acted on nothing
  // (a reload of a service that cannot reload or is not running).
  if (auto* svc = g_current.get(); svc && r.result == "ok" && !o.exception && !o.refusal && !o.error) {
    try {
      if (svc->service_argv_action().empty()) r.result = RunRecord::NOTHING_DONE;
    } catch (...) {
    }
  }
  if (auto* svc = g_current.get()) {
    r.adapter = RunRecord::describe_adapter(*svc);
    r.main_pid_after = RunRecord::main_pid(*svc);
  }
}

int run_body(const std::string& program, std::vector<std::string> args, Outcome& o) {
  // A caller's low limits (`ulimit -n 9`) are raised before anything is
  // done: the run cannot then fail half-way for lack of descriptors, and the
  // daemons it starts do not inherit them. What stays low is warned about
  // before a daemon starts, or refused below. systemd running the tool as a
  // unit's process gave it the unit's limits: they stay.
  const bool units_limits = Services::Env::run_as_a_units_process(any_equals(args, "--from-systemd"));
  if (!units_limits) Rlimit::Boot::raise_to_boot_limits(false);
  try {
    // systemd's hand-off variables are this service's only when systemd runs
    // the tool for it.
    Services::Env::setup_env_for_starting_a_daemon(any_equals(args, "--from-systemd"));
  } catch (const std::exception& e) {
    o.error = Exception::get_string(e);
    return fail(*o.error);
  }

  auto parsed = parse_invocation(program, std::move(args));
  if (auto* refusal = std::get_if<std::string>(&parsed)) {
    // The record and the log still name the service the invoked name gives.
    o.service = service_of_program(program);
    o.refusal = *refusal;
    return fail(*refusal);
  }
  Invocation& inv = std::get<Invocation>(parsed);
  if (inv.help) return Help::usage(inv.service);
  args = std::move(inv.args);
  const std::string service = std::move(inv.service);
  if (!service.empty()) o.service = service;

  if (RunRecord::active()) RunRecord::current().service = o.service;
  exit_if_triggered_by_systemd_term_or_kill_signal(args);

  if (auto refusal = Rlimit::Boot::too_few_open_files(!units_limits)) {
    o.refusal = *refusal;
    return fail(*refusal);
  }
  if (auto refusal = refused_service(service)) {
    o.refusal = *refusal;
    return fail(*refusal);
  }
  if (RunRecord::active()) {
    // What a TERM from here on reports: the action asked for.
    if (auto asked = requested_action(args); !asked.empty()) RunRecord::current().action = asked;
    RunRecord::arm();
  }

  // The shell's completion asks on every TAB: answered without the run lock,
  // without the init system and without touching the service.
  if (any_equals(args, "--list-actions")) {
    try {
      std::string words;
      for (const auto& w : ServiceManager::action_words(service)) words += w + "\n";
      write_fd(1, words);
      return 0;
    } catch (const std::exception& e) {
      return fail(Exception::get_string(e));
    }
  }

  // The process-wide list is the repaired one: the service object reads
  // switches such as --from-systemd from it.
  Global::argv() = args;

  std::optional<Exception> caught;
  try {
    ServiceManager::Attributes opts;
    opts.service = service;
    g_current = ServiceManager::create(std::move(opts));
    ServiceManager::Base& svc = *g_current;
    if (RunRecord::active()) {
      RunRecord::current().main_pid_before = RunRecord::main_pid(svc);
      RunRecord::current().adapter = RunRecord::describe_adapter(svc);
      RunRecord::arm();
    }

    mark_journals(svc, args);

    static const Regex custom("^(?:--)?([a-z]+)$");
    std::optional<std::string> custom_action;
    for (const auto& a : args) {
      auto cm = custom.search(a);
      if (cm && svc.actions.count(cm->group(1))) {
        custom_action = cm->group(1);
        break;
      }
    }
    if (custom_action) {
      if (RunRecord::active()) {
        RunRecord::current().action = *custom_action;
        RunRecord::arm();
      }
      svc.set_service_argv_action(*custom_action);
      svc.actions.at(*custom_action)(svc);
    } else {
      // A daemon the tool starts itself (an init script, a program run
      // directly) inherits the tool's limits and privileges; one systemd starts gets the
      // unit's. A low limit the raise could not undo is refused before the
      // working daemon is stopped, not found out when its start fails.
      if (!units_limits && requested_action(args) == "restart" &&
          !svc.service_manager().offers(ServiceManager::AdapterOp::ServiceViaSystemd)) {
        if (auto refusal = Rlimit::Boot::below_boot_limits()) {
          o.refusal = *refusal;
          return fail(*refusal);
        }
        // Nor can it give back capabilities or a no-new-privileges flag the
        // caller dropped or set (the OOM score and execution domain it resets
        // in the daemon's process).
        if (auto refusal = Inherited::cannot_undo()) {
          o.refusal = *refusal;
          return fail(*refusal);
        }
      }
      std::vector<std::string> dispatch = args;
      if (!_parent_is_systemd()) dispatch.insert(dispatch.begin(), "--verbose");
      svc.run_from_argv(dispatch);
    }

    const std::string& act = svc.service_argv_action();
    if (svc.verbose() == 1 && (act == "RESTART" || act == "START" || act == "RELOAD")) {
      display_status(svc);
      if (!any_contains(args, "--nostatus")) show_fpm_status(svc, program);
    }
  } catch (const Exception& e) {
    o.exception = e;
    const std::string full = e.full_kind();
    const bool service_family =
        full.starts_with("Halyard::Exception::Services::") || full.starts_with("Halyard::Exception::Service::");
    if (!service_family) return fail(e.get_string());
    ServiceManager::Base* svc = g_current.get();
    if (e.isa("Services::NoSuchService")) return fail(e.to_string_no_id());
    const bool unavailable = e.isa("Services::NotConfigured") || e.isa("Services::NotInstalled");
    if (svc && unavailable && any_equals(args, "--ignore-unavailable")) {
      write_fd(2, e.to_string() + "\n");
      return 0;
    }
    const std::string act = svc ? svc->service_argv_action() : "";
    if (svc && svc->verbose() == 1 && act != "CHECK" && act != "STATUS" && !unavailable &&
        !e.isa("Services::Disabled") && svc->output_obj) {
      // The kind's name is a message like the others: a record with --json.
      if (RunRecord::active()) svc->output_obj->error(full);
      else write_fd(1, full + "\n");
      // The outcome is known: it goes to the error log, and into the record
      // a TERM would write, before the status and the start-up log are read,
      // which can take a while.
      log_failure(program, args, o);
      o.logged = true;
      if (RunRecord::active()) {
        RunRecord::current().failure = RunRecord::failure_of(e);
        RunRecord::current().result = RunRecord::result_for(FAILURE_STATUS, &e, false);
        RunRecord::arm();
      }
      display_status(*svc);
      svc->output_obj->display_message_set(kErrorHeading, e.to_string());
      // The failure and its reason also go where diagnostics go, for a
      // caller that reads standard output only (once, where both are one).
      if (RunRecord::active() || !same_file(1, 2)) write_fd(2, "error: " + e.to_string() + "\n");
      caught = e;
    } else {
      return fail(e.to_string());
    }
  } catch (const std::exception& e) {
    o.error = Exception::get_string(e);
    return fail(*o.error);
  }

  ServiceManager::Base& svc = *g_current;
  const std::string& act = svc.service_argv_action();
  // No action word: nothing was done (a reload with nothing to reload). A
  // configuration test that did not pass started nothing: the test's own
  // words are in the error, and a start-up log would be an older start's.
  const bool tested_only = caught && (caught->isa("Services::ConfigInvalid") ||
                                      caught->isa("Services::ConfigTestUnavailable") ||
                                      caught->isa("Services::ConfigTestUnfinished"));
  if (svc.verbose() == 1 && !act.empty() && act != "CHECK" && act != "STATUS" && !tested_only)
    show_startup_log_for_srv(svc, caught.has_value());
  if (!caught) {
    if (svc.verbose() == 1 && !success_phrase(act).empty()) svc.output_obj->success(svc.service() + success_phrase(act));
    return 0;
  }
  if (svc.verbose() == 1) svc.output_obj->error(svc.service() + " failed.");
  return FAILURE_STATUS;
}

}  // namespace

int run(const std::string& program, std::vector<std::string> args) {
  // The user's NO_COLOR is decided on now: the daemon environment set up
  // next does not keep it.
  Output::Formatted::Terminal::colors_disabled();
  const bool json = writes_record(args);
  if (json) RunRecord::begin(divert_stdout_for_records());
  EndHandlers ending;
  Outcome o;
  const int status = run_body(program, args, o);
  if (status != 0 && !o.logged) log_failure(program, args, o);
  log_caller_trouble(program, args, o, status, json);
  if (json) {
    fill_record(args, o, status);
    RunRecord::finish(status);
  }
  return status;
}

}  // namespace Halyard::RestartSrv::Entry
