#pragma once
// The service object: one per run, describing one system service and
// carrying the actions (restart, start, stop, reload), the status checks and
// the failures that the entry point turns into output and an exit status.
//
// Attributes live in one struct of optionals (`Attributes`). Lazy attributes
// compute their default on first read through a virtual `_build_<name>()` and
// keep it; per-service classes override a builder or preset the field.
// Optional per-service behaviour (hooks, custom actions) is found through
// `offers(Hook)` and the `actions` map before it is called.

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Halyard/Config/LoadHyConf.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/Proc/PID.hpp"
#include "Halyard/Proc/PidFile.hpp"
#include "Halyard/ServiceManager/Adapter.hpp"
#include "Halyard/Services/Enabled.hpp"

namespace Halyard {
class Logger;
class Output;
namespace RestartSrv {
class Lock;
}
}  // namespace Halyard

namespace Halyard::ServiceManager {

/// Which processes to kill as orphans or as a last resort: program names
/// (matched as whole names) or one Perl-compatible pattern.
struct DoomedRules {
  std::vector<std::string> names;
  std::optional<std::string> pattern;
  bool empty() const { return names.empty() && !pattern; }
};

/// The daemon's own configuration tests, each an argument vector (the
/// program's full path, then its arguments), run in order; all must pass.
using ConfigTests = std::vector<std::vector<std::string>>;

/// Every construction argument of the service object, by name. Unset fields
/// take their defaults (lazily, for lazy attributes).
struct Attributes {
  std::optional<pid_t> _pid;
  std::optional<int> _pretend_not_called_from_restart;
  std::optional<int> block_fresh_install;
  std::optional<int> call_with_force;
  std::optional<int> can_check_service_status;
  std::optional<std::string> command_line_regex;
  /// The daemon's own configuration tests. Outer: built?, inner: the tests
  /// or none.
  std::optional<std::optional<ConfigTests>> config_test;
  std::optional<int> current_restart_attempt;
  std::optional<int> disable_output_partial;
  std::optional<DoomedRules> doomed_rules;
  std::optional<int> graceful_by_default;
  std::optional<int> has_single_pid;
  std::optional<int> is_configured;
  std::optional<int> is_halyard_service;
  std::optional<int> is_enabled;
  std::optional<std::string> not_configured_reason;
  std::optional<std::string> pid_exe;
  std::optional<std::string> pidfile;
  std::optional<std::vector<int>> ports;
  std::optional<std::string> processowner;
  std::optional<std::vector<std::string>> restart_args;
  std::optional<int> restart_attempts;
  std::optional<std::string> service;
  std::optional<std::string> service_argv_action;
  std::optional<std::optional<std::string>> service_binary;  // outer: built?, inner: path or none
  std::optional<std::string> service_override;
  std::optional<std::vector<std::string>> service_package;
  std::optional<std::string> service_status;
  std::optional<std::string> service_to_suspend;
  std::optional<std::vector<std::string>> shutdown_args;
  /// Set for one run by --skip-config-test: no configuration test first.
  std::optional<int> skip_config_test;
  std::optional<std::vector<std::string>> startup_args;
  std::optional<int> startup_timeout;
  std::optional<int> support_reload;
  std::optional<int> suspend_time;
  std::optional<int> verbose;
  /// Of the per-service hot class only.
  std::optional<int> is_graceful_restart_enabled;
  /// Passed through by the factory to the unresolved-service failure.
  std::optional<std::string> longmess;
  /// Set for an object that is only asked about its class (the action words
  /// for the shell's completion): it takes no run lock and acts on nothing.
  std::optional<int> _without_lock;
};

/// Per-service hooks that the base class looks for before calling.
enum class Hook { StopCheck, RestartCheck, StartCheck, RestartAttempt, PidfilePrecheck, RestartGracefully };

class Base {
 public:
  /// Stores the attributes, fills the construction-time defaults, then runs
  /// BUILD (which takes the run lock). Virtual calls made from a constructor
  /// do not reach derived classes, so a derived class that overrides a
  /// builder passes build=false and calls BUILD() from its own constructor.
  explicit Base(Attributes attrs = {}, bool build = true);
  virtual ~Base();
  Base(const Base&) = delete;
  Base& operator=(const Base&) = delete;

  /// Full class name, e.g. "Halyard::ServiceManager::Base".
  virtual std::string class_name() const { return "Halyard::ServiceManager::Base"; }
  /// True for a service described by a definition (built in or the site's).
  virtual bool has_definition() const { return false; }
  /// True for a site definition of a daemon the product does not name: its
  /// own unit, init script, program and packages tell whether it is
  /// installed (Services::Installed::Site), not the product's rules or the
  /// service monitor's check files.
  virtual bool judged_by_own_evidence() const { return false; }
  /// With judged_by_own_evidence: nothing when the daemon counts as
  /// installed, else what is missing (asked once, then kept). Nothing for
  /// every other service.
  const std::optional<std::string>& missing_software();
  /// What decided is_enabled, when the enabled-state rules built it (not
  /// when a definition or the caller set it).
  const std::optional<Services::Enabled::Verdict>& enabled_verdict() {
    is_enabled();
    return _enabled_verdict;
  }
  /// imap and pop are one daemon on the supported distributions: for a word
  /// whose protocol is off, the other word that shares its daemon and is
  /// enabled, which keeps the daemon running. Nothing for other words.
  std::optional<std::string> enabled_word_sharing_the_daemon();

  // ---- attributes ----------------------------------------------------------
  pid_t _pid() const { return *a_._pid; }
  int _pretend_not_called_from_restart();
  void set__pretend_not_called_from_restart(int v) { a_._pretend_not_called_from_restart = v; }
  int block_fresh_install();
  void set_block_fresh_install(int v) { a_.block_fresh_install = v; }
  int call_with_force();
  void set_call_with_force(int v) { a_.call_with_force = v; }
  int can_check_service_status();
  void set_can_check_service_status(int v) { a_.can_check_service_status = v; }
  const std::optional<std::string>& command_line_regex() const { return a_.command_line_regex; }
  const std::optional<ConfigTests>& config_test();
  void set_config_test(std::optional<ConfigTests> v) { a_.config_test = std::move(v); }
  std::shared_ptr<const Config::LoadHyConf::ConfigMap> hyconf();
  const std::optional<int>& current_restart_attempt() const { return a_.current_restart_attempt; }
  void set_current_restart_attempt(std::optional<int> v) { a_.current_restart_attempt = v; }
  int disable_output_partial();
  void set_disable_output_partial(int v) { a_.disable_output_partial = v; }
  const std::optional<DoomedRules>& doomed_rules() const { return a_.doomed_rules; }
  int graceful_by_default();
  void set_graceful_by_default(int v) { a_.graceful_by_default = v; }
  int has_single_pid() const { return *a_.has_single_pid; }
  int is_configured();
  void set_is_configured(int v) { a_.is_configured = v; }
  const std::optional<int>& is_halyard_service() const { return a_.is_halyard_service; }
  int is_enabled();
  void set_is_enabled(int v) { a_.is_enabled = v; }
  RestartSrv::Lock* lock();
  void set_lock(std::unique_ptr<RestartSrv::Lock> l);
  Logger& logger();
  const std::optional<std::string>& not_configured_reason() const { return a_.not_configured_reason; }
  const std::optional<std::string>& pid_exe() const { return a_.pid_exe; }
  const std::optional<std::string>& pidfile() const { return a_.pidfile; }
  const std::optional<std::vector<int>>& ports() const { return a_.ports; }
  const std::string& processowner() const { return *a_.processowner; }
  const std::optional<std::vector<std::string>>& restart_args() const { return a_.restart_args; }
  const std::optional<int>& restart_attempts() const { return a_.restart_attempts; }
  const std::string& service();
  void set_service(std::string v) { a_.service = std::move(v); }
  const std::string& service_argv_action();
  void set_service_argv_action(std::string v) { a_.service_argv_action = std::move(v); }
  const std::optional<std::string>& service_binary();
  void set_service_binary(std::optional<std::string> v) { a_.service_binary = std::move(v); }
  Adapter& service_manager();
  /// Installs the adapter (tests and per-service classes); normally built lazily.
  void set_service_manager(std::unique_ptr<Adapter> adapter) { service_manager_ = std::move(adapter); }
  bool has_service_manager() const { return service_manager_ != nullptr; }
  const std::string& service_name();
  const std::optional<std::string>& service_override() const { return a_.service_override; }
  const std::optional<std::vector<std::string>>& service_package() const { return a_.service_package; }
  const std::optional<std::string>& service_status() const { return a_.service_status; }
  void set_service_status(std::optional<std::string> v) { a_.service_status = std::move(v); }
  const std::string& service_to_suspend();
  void set_service_to_suspend(std::string v) { a_.service_to_suspend = std::move(v); }
  const std::optional<std::vector<std::string>>& shutdown_args() const { return a_.shutdown_args; }
  int skip_config_test() const { return a_.skip_config_test.value_or(0); }
  void set_skip_config_test(int v) { a_.skip_config_test = v; }
  const std::optional<std::vector<std::string>>& startup_args() const { return a_.startup_args; }
  int startup_timeout();
  int support_reload();
  int suspend_time();
  void set_suspend_time(int v) { a_.suspend_time = v; }
  int verbose();
  void set_verbose(int v) { a_.verbose = v; }

  std::shared_ptr<Output> output_obj;
  std::optional<std::string> _last_status;
  /// The status text found after the last stop when something of the service
  /// was still up (the stop failed); nothing after a stop that worked.
  std::optional<std::string> _stop_left_running;
  /// The processes that were the service before the last stop and outlived
  /// it, pinned (status_now still names them while they run).
  std::vector<Proc::PID> _stop_survivors;
  // What note_failure_reason was told during this run, each reason once.
  std::vector<std::string> _failure_reasons;
  /// The graceful restart under way was announced (see _announce_graceful).
  bool _graceful_announced = false;
  /// --debug was given: debug lines are written whatever `verbose` is.
  bool _debugging = false;
  /// While set, debug lines are dropped (see DebugMute).
  bool _debug_muted = false;
  bool _restarted_gracefully = false;
  bool _verify_role_passed = false;
  std::optional<std::optional<std::string>> _missing_software;
  std::optional<Services::Enabled::Verdict> _enabled_verdict;
  /// The stale PID files (file, PID, start) the user was told about.
  std::set<std::string> _stale_pidfiles_told;

  // ---- construction and the builders --------------------------------------
  void BUILD();
  void DESTROY();
  virtual std::optional<std::string> _build_service();
  virtual std::unique_ptr<Adapter> _build_service_manager();
  virtual std::unique_ptr<RestartSrv::Lock> _build_lock();
  virtual int _build_is_enabled();
  virtual std::optional<std::string> _build_service_binary();
  virtual std::optional<ConfigTests> _build_config_test() { return std::nullopt; }
  virtual int _build_startup_timeout() { return 10; }
  virtual int _build_support_reload() { return 0; }
  virtual int _build_suspend_time() { return 600; }
  virtual int _build_graceful_by_default() { return 1; }
  virtual int _build_can_check_service_status() { return 1; }
  virtual int _build_is_configured() { return 1; }
  virtual int _build_block_fresh_install() { return 0; }
  virtual int _build_disable_output_partial() { return 0; }
  static std::string _get_systemd_name(const std::string& name);

  // ---- per-service behaviour ----------------------------------------------
  virtual bool offers(Hook) const { return false; }
  virtual void stop_check() {}
  virtual bool restart_check() { return true; }
  virtual bool start_check() { return true; }
  virtual void restart_attempt(int /*attempt*/) {}
  virtual void pidfile_precheck() {}
  virtual bool restart_gracefully() { return false; }
  /// Why the last graceful restart was not even tried (nothing was
  /// signalled): said in place of its failure mark. Nothing when it was
  /// tried, or not offered.
  virtual std::optional<std::string> graceful_not_possible() const { return std::nullopt; }
  /// True once this run restarted the service gracefully: nothing was
  /// started, so no start-up log belongs to this run.
  bool restarted_gracefully() const { return _restarted_gracefully; }
  /// Custom actions: word -> operation (the entry calls it for `--word`).
  std::map<std::string, std::function<void(Base&)>> actions;

  // ---- actions -------------------------------------------------------------
  void run_from_argv(const std::vector<std::string>& args);
  virtual std::optional<std::string> restart(std::optional<bool> graceful = std::nullopt);
  virtual int start();
  virtual bool stop();
  virtual bool reload();
  /// Runs the daemon's configuration tests (config_test), in order, before
  /// an action that would make the running daemon load its configuration
  /// anew; each must pass, and each failure throws before anything is
  /// stopped or signalled: Services::ConfigInvalid when a test exited
  /// non-zero (with its own output), Services::ConfigTestUnfinished when it
  /// hit the time limit or was killed by a signal, and
  /// Services::ConfigTestUnavailable when it could not be run at all (its
  /// program missing or not executable): a test the definition asks for is
  /// never dropped silently. `action` ("restart", "reload") names what was
  /// not done. Nothing is run when the service has no test or when
  /// --skip-config-test was given.
  void test_config(const std::string& action);
  void run_config_test(const std::vector<std::string>& test, const std::string& action);
  virtual std::optional<int> kill_apps_on_ports(const std::vector<std::string>& exclude_ips = {});
  /// CPU priority 0, I/O class none, SCHED_OTHER on every CPU: what a
  /// service started at boot runs with, and the daemon inherits.
  virtual void resetnice();
  virtual void setrlimits();
  int _called_from_restart();
  void _exit_if_block_fresh_install();
  void _terminate_orphaned_processes();

  // ---- status and health ---------------------------------------------------
  virtual std::string get_status_string();
  virtual std::string status();
  virtual bool check();
  std::pair<bool, std::string> check_with_message();
  virtual bool is_up(const std::optional<std::string>& via = std::nullopt);
  /// 1 when the PID file appears within startup_timeout and names a
  /// process that trusted_pidfile_pid trusts; 0 otherwise (a stale file too).
  int is_up_via_pidfile();
  /// What this object knows about its own processes, for judging PID files.
  Proc::PidFile::Identity pidfile_identity();
  /// The PID that the PID file `path` (the `pidfile` attribute when not
  /// given) names, when it can be trusted: a valid process number (not a
  /// thread's) of a live process that is not stale (Proc::PidFile::judge)
  /// and not one the status passes over (Verdict::ignored). A debug line names
  /// the file, the PID and what runs under it when it is not trusted.
  std::optional<pid_t> trusted_pidfile_pid(const std::optional<std::string>& path = std::nullopt);
  /// True when the live process `pid`, named by the PID file `path` (read
  /// as `file`: its times and owner), cannot be the service's
  /// (Proc::PidFile::judge); then a debug line names the file, the PID and
  /// what runs under it.
  bool pidfile_is_stale(const std::string& path, pid_t pid, const Proc::PidFile::Content& file);
  /// Whether the live process `pid` is the service, on evidence only root
  /// controls: systemd's main process of the service's own unit (inside the
  /// unit's control group; where that cannot be read, its executable
  /// decides), or (where systemd names none) a process whose executable is the service's program
  /// (Proc::PidFile::runs_service_program). A process's own words (its
  /// argv[0], its name, a PID file) are never enough. When it is not, `why`
  /// (when given) says what runs under the number instead.
  bool is_service_process(pid_t pid, std::string* why = nullptr);
  /// Whether `pid` lies in the control group systemd gives the service's
  /// unit (its ControlGroup); nothing when that cannot be known (no group,
  /// an unreadable /proc/PID/cgroup).
  std::optional<bool> in_units_control_group(pid_t pid);
  /// Says that the PID file `path` is set aside as stale (Verdict::stale of
  /// `pid`): a debug line each time, and for the user one line on standard
  /// error, once per file and process in a run, naming the file, the PID,
  /// what runs under it and when that started; for a file stale by who can
  /// write it (Verdict::foreign_writers), who that is and the process's user.
  void note_stale_pidfile(const std::string& path, pid_t pid, const Proc::PidFile::Verdict& verdict);
  std::optional<std::string> wait_for_service_status(int attempt);
  /// After the wait found the service up, when the adapter asks for it
  /// (Adapter::settle_after_start): true when, SETTLE_DELAY seconds later,
  /// every process the status named is still the same process (PID and
  /// start time) and, for a service with ports, one of them is listened on.
  /// A daemon that dies at once after writing its PID file is not started.
  bool _settled_after_start();
  /// The processes that a status text names as the service ("with PID N"),
  /// pinned, so that a later question is never answered about another
  /// process given the same number. Those already gone are left out.
  std::vector<Proc::PID> _pin_shown_processes(const std::string& status);
  /// Those of `pins` that still run (a zombie has ended).
  std::vector<Proc::PID> _still_running(const std::vector<Proc::PID>& pins);
  /// Ends those of `pins` that still run: TERM, up to `grace` seconds, then
  /// KILL; each signal goes through a descriptor of the pinned process, never
  /// to a number another process may have taken meanwhile.
  void _end_pinned(const std::vector<Proc::PID>& pins, double grace);
  /// A status-like text naming each of `pins` ("... with PID N"), one line each.
  std::string _describe_pinned(const std::vector<Proc::PID>& pins);
  /// Waits up to PINNED_EXIT_WAIT seconds for `pins` to end (a daemon may
  /// take a moment after its stop command returned).
  void _wait_for_pinned_to_end(const std::vector<Proc::PID>& pins);
  /// The status text asked afresh (empty when down), for showing what an
  /// action left behind; never raises.
  std::string status_now();
  /// For a service without a definition, when the status finds nothing: the
  /// service's program running under another user than `processowner`, in
  /// one line that names the PID, the program and the user and says how to
  /// declare the owner; else nothing.
  std::optional<std::string> other_owner_note();
  /// What a long up-wait waits for and how to tell the tool better, where
  /// nothing (a unit, a definition, a PID file) says which process it is.
  std::optional<std::string> wait_hint();
  /// The users whose processes the doomed-process rules may end: root and
  /// the service's process owner. Another user's program of the same name
  /// (a mail submission, a client) is never the service's.
  std::vector<std::string> doomed_owners() const;
  int check_sanity();

  // ---- output, logging and failures ---------------------------------------
  bool output(const std::string& text);
  bool output_partial(const std::string& text);
  /// One line for the user: output at `verbose` 1, an info line otherwise.
  void tell(const std::string& text);
  /// Announces a graceful restart; restart_gracefully calls it when it is
  /// about to act, so that a graceful way found impossible says nothing.
  void _announce_graceful();
  void info(const std::string& text);
  void warn(const std::string& text);
  bool is_debug_enabled();
  /// Why the action is failing, in plain words ("its process (PID 7) ended
  /// within 1 s of the start"): logged as an info line, and kept, so that the
  /// failure the run ends with says it too. Adapters call it with what they
  /// found (systemctl's own refusal, an init script's exit).
  /// `step` names what failed ("start", "stop"); `logged`: the caller has
  /// written the reason to the log already.
  void note_failure_reason(std::string_view step, const std::string& why, bool logged = false);
  const std::vector<std::string>& failure_reasons() const { return _failure_reasons; }
  template <class... T>
  void debug(const T&... texts) {
    if (!is_debug_enabled()) return;
    std::vector<std::string> parts{std::string(texts)...};
    _debug(parts);
  }
  /// Ends the process with `status` (overridable so tests can observe it).
  [[noreturn]] virtual void _exit(int status);
  int _service_is_role_aware_and_disabled();
  /// The service and the reason of a role refusal.
  Exception::Params _role_refusal_params();
  void _verify_role();
  [[noreturn]] void _no_roles_exception();
  /// NotInstalled, with what is missing, for a service judged by its own
  /// evidence whose daemon is not installed; nothing else.
  void _verify_installed();
  using ExceptionParams = Exception::Params;
  [[noreturn]] void _generate_start_exception(ExceptionParams p);
  [[noreturn]] void _generate_restart_exception(ExceptionParams p);
  [[noreturn]] void _generate_reload_exception(ExceptionParams p);
  /// A stop after which `running` (a status text) still shows the service up.
  [[noreturn]] void _generate_stop_exception(const std::string& running);
  [[noreturn]] void _generate_is_down_exception(ExceptionParams p);
  [[noreturn]] void _generate_disabled_exception(ExceptionParams p);
  [[noreturn]] void _generate_not_configured_exception(ExceptionParams p);
  [[noreturn]] void _generate_not_installed_exception(ExceptionParams p);
  [[noreturn]] void _generate_binary_not_found_exception(ExceptionParams p);
  ExceptionParams service_params();

  /// Limits of the waits, in seconds; settings so that tests can shorten them.
  static inline int STATUS_WAIT_LIMIT = 120;
  /// Seconds of the up-wait after which it says, once, what it waits for.
  static inline int WAIT_HINT_AFTER = 5;
  static inline double STATUS_POLL_INTERVAL = 0.05;
  static inline double PIDFILE_POLL_INTERVAL = 0.05;
  static inline double PID_READ_INTERVAL = 0.1;
  static inline double PINNED_EXIT_WAIT = 5;
  static inline double PINNED_POLL_INTERVAL = 0.1;
  static inline double SETTLE_DELAY = 1;
  /// How long one configuration test may take; one that takes longer fails.
  static inline double CONFIG_TEST_TIMEOUT = 60;
  /// Most bytes of the test's output kept for the message.
  static inline size_t CONFIG_TEST_OUTPUT_LIMIT = 8192;
  static inline std::string PROC_PATH = "/proc";

 protected:
  Attributes a_;

 private:
  void _debug(const std::vector<std::string>& parts);
  void mark_success();
  void mark_failure();
  void announce(const std::string& text);
  std::unique_ptr<Adapter> service_manager_;
  std::unique_ptr<RestartSrv::Lock> lock_;
  bool lock_built_ = false;
  std::shared_ptr<Logger> logger_;
  std::optional<std::string> service_name_;
  int restart_depth_ = 0;
  friend class RestartContext;
};

/// While alive (and asked to), the debug lines of `svc` are dropped: a loop
/// that polls many times a second keeps the lines of one poll per second.
class DebugMute {
 public:
  DebugMute(Base& svc, bool mute) : svc_(svc), was_(svc._debug_muted) { svc_._debug_muted = was_ || mute; }
  ~DebugMute() { svc_._debug_muted = was_; }
  void lift() { svc_._debug_muted = was_; }
  DebugMute(const DebugMute&) = delete;
  DebugMute& operator=(const DebugMute&) = delete;

 private:
  Base& svc_;
  bool was_;
};

/// While alive, actions of `svc` run in restart context (the base class's
/// restart is among their callers).
class RestartContext {
 public:
  explicit RestartContext(Base& svc);
  ~RestartContext();
  RestartContext(const RestartContext&) = delete;
  RestartContext& operator=(const RestartContext&) = delete;

 private:
  Base& svc_;
};

}  // namespace Halyard::ServiceManager
