#pragma once
// The factory: turns a service word into a service object.
//
// A per-service class is looked up by name, first among the site's
// declarative definitions (CUSTOM_CLASS_DIR/<Class>.json), then among the
// definitions built into the program (ServiceManager/Builtin.hpp), then among
// the classes registered by the program (register_class). A word without a class is
// served by a plain Base object when systemd or an init script knows it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Halyard/ServiceManager/Base.hpp"

namespace Halyard::ServiceManager {

using ClassFactory = std::function<std::unique_ptr<Base>(Attributes)>;

/// Site directory of custom service definitions (JSON, one file per class).
inline std::string CUSTOM_CLASS_DIR = "/etc/halyard/restartsrv/services";
/// While this file exists, a class that failed to load is an error rather
/// than a fallback to the generic object.
inline std::string CLASS_LOAD_FAILURE_MARKER = "/var/halyard/restartsrv/strict_class_loading";

/// Registers a built-in per-service class under its full class name
/// ("Halyard::ServiceManager::Services::Exim"), with the words of the custom
/// actions its objects offer (the keys of Base::actions).
void register_class(const std::string& class_name, ClassFactory factory,
                    std::vector<std::string> action_words = {});
void unregister_class(const std::string& class_name);

/// The class name for a service word ("exim" -> "Halyard::ServiceManager::Services::Exim").
std::string class_name_for(std::string_view word);

/// The custom action words of the class that would serve `word`, known
/// without building the object (which takes the run lock): those registered
/// with its class, unless a site or built-in definition replaces the class.
std::vector<std::string> class_action_words(std::string_view word);

/// The installed check of the enabled-state rules as the service objects ask
/// it: the product's rule (Services::Enabled::installed_check), or, for a
/// word with a built-in definition, systemd or an init script knowing it. A
/// packaged daemon need not be known to the service monitor's check files.
bool installed_for_enabled_state(std::string_view word);

/// Builds the service object for `options.service`; throws on failure
/// (ProgrammingError, Validation, Services::NoSuchService, or the lock's failures).
std::unique_ptr<Base> create(Attributes options);

/// class_action_words, sorted: for a shell's completion, which may ask while
/// a restart of the service runs (no object is built, no lock taken).
std::vector<std::string> action_words(const std::string& word);

/// Reads a definition's JSON object into attributes. Unknown keys are
/// ignored; with `notes`, one line per unknown key is added there, naming the
/// key and the nearest known one when that is at most two edits away.
/// Values under "distro" ({"debian": {...}, "rhel": {...}}) are laid over the
/// common ones for the running distribution family (`base_distro`, or the OS
/// layer's answer when not given; Ubuntu takes "debian" then "ubuntu").
/// Throws a plain failure naming the key and the problem for a malformed
/// value, and the line and column for text that is not JSON.
Attributes attributes_from_json(const std::string& text, std::string* base_class = nullptr,
                                const std::optional<std::string>& base_distro = std::nullopt,
                                std::vector<std::string>* notes = nullptr);

}  // namespace Halyard::ServiceManager
