/*
 * Implements the role base classes, their two process-wide caches and the PostgreSQL availability
 * check. is_enabled consults EnabledCache first. Otherwise it stores the result of is_available()
 * && _is_enabled(), while is_available keeps a separate cache of _is_available. TouchFileRole
 * decides _is_enabled by testing for its touch file with lstat. why_not_enabled builds its message
 * from the subclass's _why_unavailable or _why_switched_off.
 */
#include "Halyard/Server/Type/Role.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "Halyard/Debug.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/GlobalCache.hpp"
#include "Halyard/Term/Visible.hpp"
#include "Halyard/Term/Warning.hpp"

namespace Halyard::Server::Type::Role {
namespace {

// The map uses a transparent comparator, so get and unset can look up a string_view without
// building a string.
std::map<std::string, int, std::less<>>& enabled_cache() {
  static std::map<std::string, int, std::less<>> cache;
  return cache;
}

}  // namespace

std::string Base::short_name() const {
  std::string name = class_name();
  // For "Halyard::Server::Type::Role::DNS" this gives "DNS"; a name without "::" is returned
  // whole.
  auto pos = name.rfind("::");
  return pos == std::string::npos ? name : name.substr(pos + 2);
}

bool Base::is_enabled() const {
  const std::string cls = class_name();
  if (auto cached = EnabledCache::get(cls)) return *cached == 1;
  // The && short-circuits, so the touch file of an unavailable role is never tested. If either
  // check throws, nothing is stored and the next call tries again.
  return EnabledCache::set(cls, (is_available() && _is_enabled()) ? 1 : 0) == 1;
}

bool Base::is_available() const {
  auto& cache = _AVAILABLE_CACHE();
  const std::string cls = class_name();
  if (auto it = cache.find(cls); it != cache.end()) return it->second;
  // A false answer is stored too. EnabledCache::_unset_all does not clear this map.
  bool available = _is_available();
  cache.emplace(cls, available);
  return available;
}

void Base::verify_enabled() const {
  if (!is_enabled()) throw Exception::create("RoleDisabled", {{"role", short_name()}});
}

std::string Base::why_not_enabled() const {
  // Availability is tested first, so a role that is unavailable and also has its touch file
  // present is explained as unavailable.
  if (is_enabled()) return "";
  const std::string role = "the role \"" + short_name() + "\" ";
  if (!is_available()) return role + "is unavailable: " + _why_unavailable();
  return role + _why_switched_off();
}

std::string Base::_NAME() const {
  throw Exception::create("NotImplemented", {{"class", "Halyard::Server::Type::Role"}});
}

// Without an override, the description falls back to the name, so a class that overrides neither
// throws NotImplemented from both.
std::string Base::_DESCRIPTION() const { return _NAME(); }

bool TouchFileRole::_is_enabled() const { return !check_touchfile(); }

std::string TouchFileRole::_why_switched_off() const {
  return "is switched off by the file " + Term::visible(_TOUCHFILE()) + " (remove it to switch the role on)";
}

bool TouchFileRole::check_touchfile() const {
  const std::string path = _TOUCHFILE();
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the path counts as present even when its
  // target is missing.
  if (::lstat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means a path component is not a directory, so the file cannot exist. Any other error,
  // such as EACCES, is raised as an IO failure.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw Exception::create("IO", {{"error", "The system failed to test \"" + path + "\": " + errno_text(errno)}});
}

std::string TouchFileRole::_TOUCHFILE() const {
  throw Exception::create("NotImplemented", {{"class", "Halyard::Server::Type::Role::TouchFileRole"}});
}

std::string class_name_of(std::string_view name) {
  // Only the prefix is checked: "DNS" becomes "Halyard::Server::Type::Role::DNS", and an empty
  // name becomes the bare prefix, which EnabledCache::set rejects.
  if (name.starts_with(CLASS_PREFIX)) return std::string(name);
  return std::string(CLASS_PREFIX) + std::string(name);
}

namespace EnabledCache {

int set(std::string_view class_name, int value) {
  // Only names with something after the prefix qualify; "DNS" and the bare prefix both throw
  // ProgrammingError.
  if (!class_name.starts_with(CLASS_PREFIX) || class_name.size() == CLASS_PREFIX.size())
    throw Exception::create("ProgrammingError",
                            {{"message", "not a role class name: \"" + Term::visible(class_name) + "\""}});
  if (value != 0 && value != 1)
    throw Exception::create("ProgrammingError",
                            {{"message", "enabled cache value must be 0 or 1, not " + std::to_string(value)}});
  // Any earlier value is overwritten, so set can force an answer that is_enabled then returns
  // without asking the role.
  enabled_cache()[std::string(class_name)] = value;
  return value;
}

std::optional<int> get(std::string_view class_name) {
  auto& c = enabled_cache();
  if (auto it = c.find(class_name); it != c.end()) return it->second;
  return std::nullopt;
}

std::optional<int> unset(std::string_view class_name) {
  auto& c = enabled_cache();
  auto it = c.find(class_name);
  if (it == c.end()) return std::nullopt;
  // The removed value is returned so a caller can restore it. After unset, the next is_enabled
  // call evaluates the role again.
  int v = it->second;
  c.erase(it);
  return v;
}

// Clears only the enabled answers; availability answers stay in _AVAILABLE_CACHE.
void _unset_all() { enabled_cache().clear(); }

}  // namespace EnabledCache

std::map<std::string, bool, std::less<>>& _AVAILABLE_CACHE() {
  static std::map<std::string, bool, std::less<>> cache;
  return cache;
}

std::optional<std::string> postgres_unavailable() {
  const std::string file = Term::visible(GlobalCache::path_of(GlobalCache::SERVER_CACHE));
  const std::string key(POSTGRES_CACHE_KEY);
  const auto r = GlobalCache::lookup(GlobalCache::SERVER_CACHE, GlobalCache::POSTGRES_KEY);
  // A null says nothing, as a missing key does.
  const bool said = r.value && !r.value->is_null();
  if (said) {
    // Any value the cache counts as true allows PostgreSQL; every other non-null value refuses it.
    if (GlobalCache::is_true(r.value)) return std::nullopt;
    std::string shown = r.value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The value is shown as compact JSON, with invalid UTF-8 replaced, and capped at 40
    // characters: a 50-character dump keeps its first 37 and gains "...".
    if (shown.size() > 40) shown = shown.substr(0, 37) + "...";
    return "the global data cache " + file + " says PostgreSQL is absent (" + key + " is " + Term::visible(shown) +
           "); set " + key + " to 1 there, or remove the file, to allow PostgreSQL";
  }
  // An unreadable cache is reported first. Otherwise, a present but null value and a missing key
  // get different wording.
  const std::string why = !r.unread.empty() ? "cannot be used (" + Term::visible(r.unread) + "), so its key " + key +
                                                   " says nothing"
                           : r.value       ? "has null for its key " + key
                                           : "has no key " + key;
  Term::warning("warning: whether PostgreSQL is installed is unknown: the global data cache " + file + " " + why +
                "; PostgreSQL is allowed.");
  // Each call that reaches this point prints the warning again, and PostgreSQL is still allowed.
  return std::nullopt;
}

}  // namespace Halyard::Server::Type::Role
