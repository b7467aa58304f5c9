#include "Halyard/ServiceManager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "Halyard/FileUtils/Read.hpp"
#include "Halyard/OS.hpp"
#include "Halyard/Regex.hpp"
#include "Halyard/RestartSrv/Initd.hpp"
#include "Halyard/RestartSrv/Systemd.hpp"
#include "Halyard/ServiceManager/Builtin.hpp"
#include "Halyard/ServiceManager/Hot.hpp"
#include "Halyard/Services/Enabled.hpp"
#include "Halyard/Services/Installed.hpp"
#include "Halyard/Term/Warning.hpp"

namespace Halyard::ServiceManager {
namespace {

struct Registered {
  ClassFactory factory;
  std::vector<std::string> action_words;
};

std::map<std::string, Registered>& registry() {
  static std::map<std::string, Registered> r;
  return r;
}

constexpr std::string_view kPrefix = "Halyard::ServiceManager::Services::";

// A per-service class defined by a site definition: Base or Hot with the
// definition's attribute values and the class's name.
template <class Parent>
class Defined : public Parent {
 public:
  Defined(std::string name, Attributes a, bool own_evidence)
      : Parent(std::move(a), false), name_(std::move(name)), own_evidence_(own_evidence) {
    this->BUILD();
  }
  std::string class_name() const override { return name_; }
  bool has_definition() const override { return true; }
  bool judged_by_own_evidence() const override { return own_evidence_; }

 private:
  std::string name_;
  bool own_evidence_;
};

// Whether the product itself names the service (a built-in definition, a
// registered class, an installed rule of its own): then the product's rules
// say whether it is installed, whoever defines it.
bool product_names(const std::string& word, const std::string& cls) {
  return Builtin::for_class(cls) || registry().count(cls) || Services::Installed::has_product_rule(word);
}

struct LoadFailure {
  std::string message;  // "FILE: the definition could not be loaded: PROBLEM"
  bool exists;  // the class exists but could not be loaded
};

// Merges the definition's values under the caller's options (the caller wins).
template <class T>
void fill(std::optional<T>& dst, const std::optional<T>& src) {
  if (!dst && src) dst = src;
}

void merge(Attributes& into, const Attributes& def) {
  fill(into._pretend_not_called_from_restart, def._pretend_not_called_from_restart);
  fill(into.block_fresh_install, def.block_fresh_install);
  fill(into.call_with_force, def.call_with_force);
  fill(into.can_check_service_status, def.can_check_service_status);
  fill(into.command_line_regex, def.command_line_regex);
  fill(into.config_test, def.config_test);
  fill(into.disable_output_partial, def.disable_output_partial);
  fill(into.doomed_rules, def.doomed_rules);
  fill(into.graceful_by_default, def.graceful_by_default);
  fill(into.has_single_pid, def.has_single_pid);
  fill(into.is_configured, def.is_configured);
  fill(into.is_halyard_service, def.is_halyard_service);
  fill(into.is_enabled, def.is_enabled);
  fill(into.not_configured_reason, def.not_configured_reason);
  fill(into.pid_exe, def.pid_exe);
  fill(into.pidfile, def.pidfile);
  fill(into.ports, def.ports);
  fill(into.processowner, def.processowner);
  fill(into.restart_args, def.restart_args);
  fill(into.restart_attempts, def.restart_attempts);
  fill(into.service, def.service);
  fill(into.service_binary, def.service_binary);
  fill(into.service_override, def.service_override);
  fill(into.service_package, def.service_package);
  fill(into.service_to_suspend, def.service_to_suspend);
  fill(into.shutdown_args, def.shutdown_args);
  fill(into.startup_args, def.startup_args);
  fill(into.startup_timeout, def.startup_timeout);
  fill(into.support_reload, def.support_reload);
  fill(into.suspend_time, def.suspend_time);
  fill(into.is_graceful_restart_enabled, def.is_graceful_restart_enabled);
}

// A definition is a few hundred bytes; anything near this is not one.
constexpr size_t kMaxDefinitionBytes = 64 << 10;

std::string file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  return "an unknown kind of file";
}

// A definition decides what runs as root: only trust files that only root
// (or the running user) can change. Whatever else sits at the path (a FIFO,
// a device, a huge file) is a definition that fails to load, never a run
// that waits on it.
std::optional<std::string> read_definition(const std::string& path, std::optional<LoadFailure>& failure) {
  auto r = FileUtils::read_regular_file(path, kMaxDefinitionBytes);
  if (r.status == FileUtils::ReadResult::Missing) {
    if (r.err != ENOENT) failure = LoadFailure{path + ": the definition could not be read: " + errno_text(r.err), true};
    return std::nullopt;
  }
  if (r.status == FileUtils::ReadResult::Failed) {
    std::string why = errno_text(r.err);
    if (r.err == EINVAL && r.mode != 0)
      why = S_ISREG(r.mode) ? "it is larger than " + std::to_string(kMaxDefinitionBytes) + " bytes"
                            : "it is " + file_kind(r.mode) + ", not a regular file";
    failure = LoadFailure{path + ": the definition could not be loaded: " + why, true};
    return std::nullopt;
  }
  if ((r.uid != 0 && r.uid != ::geteuid()) || (r.mode & 022)) {
    failure = LoadFailure{path + ": the definition could not be loaded: it must be a regular file owned by root and "
                                 "writable only by its owner",
                          true};
    return std::nullopt;
  }
  return std::move(r.content);
}

bool known_to_the_init_system(const std::string& word) {
  const std::string unit = Base::_get_systemd_name(word);
  return RestartSrv::Initd::has_service_via_initd(word) || RestartSrv::Initd::has_service_via_initd(unit) ||
         RestartSrv::Systemd::has_service_via_systemd(unit);
}

// "FILE: PROBLEM", in the user's terms: the definition's file (or the
// built-in definition) and the key, never the class behind it.
void warn_load_failure(const LoadFailure& failure) {
  // The message may quote the definition file: its control characters are shown.
  Term::warning("warning: " + failure.message);
}

bool valid_file_name_component(std::string_view w) {
  return !w.empty() && w != "." && w != ".." && w.size() <= 255 && w.find('/') == std::string_view::npos &&
         w.find('\0') == std::string_view::npos;
}

}  // namespace

bool installed_for_enabled_state(std::string_view word) {
  if (Services::Enabled::installed_check(word)) return true;
  // The monitor's check definitions, which decide "installed" for a service
  // without a rule, need not know a packaged daemon that systemd or an init
  // script runs. Every other switch of the enabled-state rules applies.
  const std::string w(word);
  return Builtin::for_class(class_name_for(w)) && valid_file_name_component(w) && known_to_the_init_system(w);
}

void register_class(const std::string& class_name, ClassFactory factory, std::vector<std::string> action_words) {
  registry()[class_name] = {std::move(factory), std::move(action_words)};
}
void unregister_class(const std::string& class_name) { registry().erase(class_name); }

std::string class_name_for(std::string_view word) {
  std::string s(word);
  for (auto& c : s)  // hyphens and dots cannot occur in a class name
    if (c == '-' || c == '.') c = '_';
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  std::string out;
  for (char c : s)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') out += c;
  return std::string(kPrefix) + out;
}

std::vector<std::string> action_words(const std::string& word) {
  auto words = class_action_words(word);
  std::sort(words.begin(), words.end());
  return words;
}

std::vector<std::string> class_action_words(std::string_view word) {
  const std::string cls = class_name_for(word);
  auto it = registry().find(cls);
  if (it == registry().end() || it->second.action_words.empty()) return {};
  // A definition of the same class is chosen before the registered class
  // (see create), and definitions have no custom actions.
  const std::string short_name = cls.substr(kPrefix.size());
  struct stat st {};
  if (Builtin::for_class(cls) ||
      (valid_file_name_component(short_name) &&
       ::lstat((CUSTOM_CLASS_DIR + "/" + short_name + ".json").c_str(), &st) == 0))
    return {};
  return it->second.action_words;
}

std::unique_ptr<Base> create(Attributes options) {
  if (!options.service || options.service->empty()) {
    throw Exception::create("ProgrammingError",
                            {{"message", "a service object needs a service name\n" + [] {
                                std::string s;
                                for (const auto& f : capture_stack(1)) s += "\t" + f + "\n";
                                return s;
                              }()}});
  }
  const std::string word = *options.service;
  const std::string cls = class_name_for(word);
  std::optional<LoadFailure> failure;

  static const Regex valid_class(R"(^[A-Za-z_]\w*(?:::\w+)*$)");
  if (valid_class.match(cls)) {
    const std::string short_name = cls.substr(kPrefix.size());
    // The site's definition replaces a built-in one of the same class whole;
    // one that cannot be loaded is warned about, and the built-in one serves.
    struct Candidate {
      std::string origin, text;
      bool site;
    };
    std::vector<Candidate> candidates;
    if (valid_file_name_component(short_name)) {
      std::string path = CUSTOM_CLASS_DIR + "/" + short_name + ".json";
      if (auto text = read_definition(path, failure)) candidates.push_back({path, std::move(*text), true});
    }
    const auto* builtin = Builtin::for_class(cls);
    if (builtin)
      candidates.push_back({"the built-in definition of " + std::string(builtin->word), std::string(builtin->text), false});
    for (size_t i = 0; i < candidates.size(); ++i) {
      const auto& [origin, text, site] = candidates[i];
      if (failure && failure->exists) {
        warn_load_failure(*failure);
        failure.reset();
      }
      try {
        std::string base = "Base";
        std::vector<std::string> notes;
        Attributes def = attributes_from_json(text, &base, std::nullopt, &notes);
        if (base != "Base" && base != "Hot")
          throw std::runtime_error("the value of \"base\" must be \"Base\" or \"Hot\", not \"" + base + "\"");
        // A misspelt key would silently leave its attribute at the default.
        for (const auto& note : notes) Term::warning("warning: " + origin + ": " + note);
        // Merged into a copy: a definition that is refused lends nothing
        // to the generic fallback below.
        Attributes merged = options;
        merge(merged, def);
        // The site's definition of a daemon the product does not name is the
        // only knowledge of it: the monitor's check files say nothing about
        // an administrator's own daemon.
        const bool own_evidence = site && !product_names(word, cls);
        if (base == "Hot") return std::make_unique<Defined<Hot>>(cls, std::move(merged), own_evidence);
        return std::make_unique<Defined<Base>>(cls, std::move(merged), own_evidence);
      } catch (const Exception&) {
        throw;  // failures of construction itself (the lock) are not load failures
      } catch (const std::exception& e) {
        failure = LoadFailure{origin + ": the definition could not be loaded: " + e.what(), true};
      }
    }
    if (!failure) {
      auto it = registry().find(cls);
      if (it != registry().end()) return it->second.factory(std::move(options));
    }
  }

  if (failure && failure->exists) warn_load_failure(*failure);

  if (!valid_file_name_component(word)) {
    throw Exception::create("Validation", {{"value", word}, {"reason", "a service name must be a single file name"}});
  }

  if (RestartSrv::Initd::has_service_via_initd(word) || RestartSrv::Systemd::has_service_via_systemd(word)) {
    options.is_enabled = 1;
    return std::make_unique<Base>(std::move(options));
  }

  struct stat st {};
  if (failure && ::stat(CLASS_LOAD_FAILURE_MARKER.c_str(), &st) == 0) {
    throw Exception::create_raw("Generic", failure->message);
  }
  throw Exception::create("Services::NoSuchService",
                          {{"service", word}, {"longmess", options.longmess.value_or("")}});
}

}  // namespace Halyard::ServiceManager
