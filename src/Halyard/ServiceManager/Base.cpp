// Construction, attributes, builders and destruction of the service object.
#include "Halyard/ServiceManager/Base.hpp"

#include <array>

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "Halyard/Binaries.hpp"
#include "Halyard/Global.hpp"
#include "Halyard/Logger.hpp"
#include "Halyard/OS.hpp"
#include "Halyard/Regex.hpp"
#include "Halyard/RestartSrv/Initd.hpp"
#include "Halyard/RestartSrv/Legacy.hpp"
#include "Halyard/RestartSrv/Lock.hpp"
#include "Halyard/RestartSrv/Systemd.hpp"
#include "Halyard/ServiceManager.hpp"
#include "Halyard/ServiceManager/Manager/Initd.hpp"
#include "Halyard/ServiceManager/Manager/Systemd.hpp"
#include "Halyard/Services/Enabled.hpp"
#include "Halyard/Services/Env.hpp"
#include "Halyard/Services/Installed/Site.hpp"

namespace Halyard::ServiceManager {
namespace {

// Runs build only while the optional is empty, stores the result and returns a reference to the
// stored value. A value that was set explicitly, even 0 or an empty string, is never rebuilt.
template <class T, class F>
T& lazy(std::optional<T>& slot, F&& build) {
  if (!slot) slot = build();
  return *slot;
}

// Looks for a whole argument equal to `want` in the process's argv from Global, so an argument
// that only starts with it does not count.
bool has_arg(std::string_view want) {
  const auto& args = Global::argv();
  return std::find(args.begin(), args.end(), want) != args.end();
}

}  // namespace

// The accessors _pid(), has_single_pid() and processowner() dereference their optionals without
// checking, so these three defaults must be filled before anything reads them. With build=false
// the lock is taken only when the derived constructor calls BUILD().
Base::Base(Attributes attrs, bool build) : a_(std::move(attrs)) {
  if (!a_._pid) a_._pid = ::getpid();
  if (!a_.has_single_pid) a_.has_single_pid = 1;
  if (!a_.processowner) a_.processowner = "root";
  if (build) BUILD();
}

Base::~Base() { DESTROY(); }

// Takes the lock as soon as the object is built, so a lock that cannot be taken throws out of
// construction and no object exists.
void Base::BUILD() {
  debug("Setting up the service object for", a_.service.value_or("(unnamed)"));
  RestartSrv::setuppath();
  (void)lock();
}

// lock_ stays null when _build_lock returned none or never ran, and then there is nothing to
// release.
void Base::DESTROY() {
  // A forked child that inherited the object never releases its parent's lock.
  if (lock_ && ::getpid() == _pid()) lock_->release();
}

// ---- lazy attributes --------------------------------------------------------

int Base::_pretend_not_called_from_restart() { return lazy(a_._pretend_not_called_from_restart, [] { return 0; }); }
int Base::block_fresh_install() { return lazy(a_.block_fresh_install, [this] { return _build_block_fresh_install(); }); }
int Base::call_with_force() { return lazy(a_.call_with_force, [] { return 0; }); }
int Base::can_check_service_status() {
  return lazy(a_.can_check_service_status, [this] { return _build_can_check_service_status(); });
}
// Not cached here: every call asks the loader again.
std::shared_ptr<const Config::LoadHyConf::ConfigMap> Base::hyconf() { return Config::LoadHyConf::loadhyconf_not_copy(); }
int Base::disable_output_partial() {
  return lazy(a_.disable_output_partial, [this] { return _build_disable_output_partial(); });
}
int Base::graceful_by_default() { return lazy(a_.graceful_by_default, [this] { return _build_graceful_by_default(); }); }
int Base::is_configured() { return lazy(a_.is_configured, [this] { return _build_is_configured(); }); }
int Base::is_enabled() { return lazy(a_.is_enabled, [this] { return _build_is_enabled(); }); }
int Base::startup_timeout() { return lazy(a_.startup_timeout, [this] { return _build_startup_timeout(); }); }
int Base::support_reload() { return lazy(a_.support_reload, [this] { return _build_support_reload(); }); }
int Base::suspend_time() { return lazy(a_.suspend_time, [this] { return _build_suspend_time(); }); }
int Base::verbose() { return lazy(a_.verbose, [] { return 0; }); }
const std::string& Base::service_argv_action() { return lazy(a_.service_argv_action, [] { return std::string(); }); }
// The default copies service() at the first read, so a later set_service does not change a value
// that has already been read.
const std::string& Base::service_to_suspend() { return lazy(a_.service_to_suspend, [this] { return service(); }); }

// Unlike lazy(), the builder may return nothing; that is stored as "", so a class name outside the
// prefix gives an empty word and the builder is not run again.
const std::string& Base::service() {
  if (!a_.service) a_.service = _build_service().value_or("");
  return *a_.service;
}

// Kept in a private member rather than in the attributes; service_override wins over service().
// Once computed, a later set_service or override does not change it.
const std::string& Base::service_name() {
  if (!service_name_) service_name_ = a_.service_override ? *a_.service_override : service();
  return *service_name_;
}

// The outer optional records that the builder ran, and an inner nullopt is a stored "no binary",
// so a failed lookup is not repeated.
const std::optional<std::string>& Base::service_binary() {
  if (!a_.service_binary) a_.service_binary = _build_service_binary();
  return *a_.service_binary;
}

const std::optional<ConfigTests>& Base::config_test() {
  if (!a_.config_test) a_.config_test = _build_config_test();
  return *a_.config_test;
}

Logger& Base::logger() {
  if (!logger_) logger_ = Logger::get();
  return *logger_;
}

// lock_built_ separates "not yet built" from "built, no lock" (nullptr), so _build_lock runs at
// most once even when it returns nullptr.
RestartSrv::Lock* Base::lock() {
  if (!lock_built_) {
    lock_built_ = true;
    lock_ = _build_lock();
  }
  return lock_.get();
}

// Marks the lock as built, so the lazy builder never replaces what was installed; passing nullptr
// means the object runs without a lock.
void Base::set_lock(std::unique_ptr<RestartSrv::Lock> l) {
  lock_built_ = true;
  lock_ = std::move(l);
}

Adapter& Base::service_manager() {
  if (!service_manager_) service_manager_ = _build_service_manager();
  return *service_manager_;
}

// ---- builders ---------------------------------------------------------------

std::optional<std::string> Base::_build_service() {
  // For example, "Halyard::ServiceManager::Services::Exim" gives "exim"; Base's own class name
  // does not match, so the result is nothing.
  static const Regex re("^Halyard::ServiceManager::Services::(.+)$");
  auto m = re.search(class_name());
  if (!m) return std::nullopt;
  std::string word = m->group(1);
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  return word;
}

// Names missing from the OS layer's map are returned unchanged.
std::string Base::_get_systemd_name(const std::string& name) {
  const auto& map = OS::systemd_service_name_map();
  auto it = map.find(name);
  return it == map.end() ? name : it->second;
}

std::unique_ptr<Adapter> Base::_build_service_manager() {
  std::string unit = _get_systemd_name(service_name());
  // A distribution's package names its init script as it names its unit
  // (Debian's exim4 for the service "exim").
  const std::string script = unit != service_name() && RestartSrv::Initd::has_service_via_initd(unit) ? unit
                                                                                                      : service_name();
  // When systemd started this process (the flag, or a parent with PID 1), the init-script adapter
  // is used with executed_by_systemd set, and the Systemd adapter is not chosen even when a unit
  // exists.
  if (has_arg("--from-systemd") || ::getppid() == 1)
    return std::make_unique<Manager::Initd>(script, /*executed_by_systemd=*/true);
  // The unit properties found here are handed to the adapter and become its service_via_systemd
  // record.
  if (auto props = RestartSrv::Systemd::has_service_via_systemd(unit))
    return std::make_unique<Manager::Systemd>(unit, *props);
  if (!Services::Env::inherited_base_install()) logger().warn("systemd has no unit for the service \"" + service_name() + "\".");
  return std::make_unique<Manager::Initd>(script, false);
}

std::unique_ptr<RestartSrv::Lock> Base::_build_lock() {
  // Returns nullptr, meaning no lock, when the parent is PID 1, when not running as root, or when
  // _without_lock is set. An empty service word locks under RestartSrv::PLACEHOLDER_SERVICE.
  if (::getppid() == 1 || ::geteuid() != 0 || a_._without_lock.value_or(0)) return nullptr;
  const std::string& word = service().empty() ? RestartSrv::PLACEHOLDER_SERVICE : service();
  auto l = std::make_unique<RestartSrv::Lock>(word);
  if (!l->held()) throw Exception::create_raw("Generic", "The run lock for \"" + word + "\" could not be taken.");
  return l;
}

int Base::_build_is_enabled() {
  // A daemon judged by its own evidence is refused as not installed before
  // anything acts (_verify_installed), never stopped as disabled: here only
  // its disable markers decide.
  if (judged_by_own_evidence())
    _enabled_verdict = Services::Enabled::decide(service(), [](std::string_view) { return true; });
  else
    _enabled_verdict = Services::Enabled::decide(service(), &installed_for_enabled_state);
  // The verdict is kept in _enabled_verdict for enabled_verdict(); a value preset in the
  // attributes skips this builder, so no verdict exists then.
  return _enabled_verdict->state ? 1 : 0;
}

// For example, with service "pop" whose systemd name equals imap's, the result is "imap" when the
// enabled-state rules give imap a non-zero state. A word that maps to a different unit is skipped.
std::optional<std::string> Base::enabled_word_sharing_the_daemon() {
  static const std::array<std::string, 2> words{"imap", "pop"};
  if (std::find(words.begin(), words.end(), service()) == words.end()) return std::nullopt;
  const std::string unit = _get_systemd_name(service_name());
  for (const auto& w : words) {
    if (w == service() || _get_systemd_name(w) != unit) continue;
    // The other word is always judged by the product's installed rule, never by this object's own
    // evidence.
    if (Services::Enabled::decide(w, &installed_for_enabled_state).state != 0) return w;
  }
  return std::nullopt;
}

// Computed once. For a service not judged by its own evidence, an empty inner value is stored,
// meaning nothing is missing.
const std::optional<std::string>& Base::missing_software() {
  if (!_missing_software) {
    if (!judged_by_own_evidence()) {
      _missing_software.emplace();
    } else {
      // What the adapter would drive: the unit of the service's name, the
      // init script of that name or of the unit's, or the program.
      Services::Installed::Site::Evidence e;
      e.service = service();
      e.served_as = service_name();
      e.unit = _get_systemd_name(service_name());
      // Both the service name and its unit name are offered as init-script names; the two are
      // equal when the map has no entry.
      e.scripts = {service_name(), e.unit};
      e.binary = service_binary();
      if (service_package()) e.packages = *service_package();
      _missing_software = Services::Installed::Site::not_installed(e);
    }
  }
  return *_missing_software;
}

std::optional<std::string> Base::_build_service_binary() {
  std::string lower = service();
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Only Halyard Exceptions are turned into "no binary"; any other exception type passes to the
  // caller. The suppressor lives only for the lookup.
  try {
    // An unknown program is an answer here (no binary), not a fault.
    auto no_stack = Exception::get_stack_trace_suppressor();
    return Binaries::path(lower);
  } catch (const Exception&) {
    return std::nullopt;
  }
}

// ---- restart context --------------------------------------------------------

RestartContext::RestartContext(Base& svc) : svc_(svc) { ++svc_.restart_depth_; }
RestartContext::~RestartContext() { --svc_.restart_depth_; }

// The pretend flag is used up: the first call after it is set returns 0 and clears it, and later
// calls report the real depth. For example, with the flag at 1 inside a RestartContext, the first
// call gives 0 and the second gives 1.
int Base::_called_from_restart() {
  if (_pretend_not_called_from_restart()) {
    set__pretend_not_called_from_restart(0);
    return 0;
  }
  return restart_depth_ > 0 ? 1 : 0;
}

}  // namespace Halyard::ServiceManager
