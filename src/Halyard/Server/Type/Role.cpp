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

namespace Halyard::Server::Type::Role {
namespace {

std::map<std::string, int, std::less<>>& enabled_cache() {
  static std::map<std::string, int, std::less<>> cache;
  return cache;
}

}  // namespace

std::string Base::short_name() const {
  std::string name = class_name();
  auto pos = name.rfind("::");
  return pos == std::string::npos ? name : name.substr(pos + 2);
}

bool Base::is_enabled() const {
  const std::string cls = class_name();
  if (auto cached = EnabledCache::get(cls)) return *cached == 1;
  return EnabledCache::set(cls, (is_available() && _is_enabled()) ? 1 : 0) == 1;
}

bool Base::is_available() const {
  auto& cache = _AVAILABLE_CACHE();
  const std::string cls = class_name();
  if (auto it = cache.find(cls); it != cache.end()) return it->second;
  bool available = _is_available();
  cache.emplace(cls, available);
  return available;
}

void Base::verify_enabled() const {
  if (!is_enabled()) throw Exception::create("RoleDisabled", {{"role", short_name()}});
}

std::string Base::_NAME() const {
  throw Exception::create("NotImplemented", {{"class", "Halyard::Server::Type::Role"}});
}

std::string Base::_DESCRIPTION() const { return _NAME(); }

bool TouchFileRole::_is_enabled() const { return !check_touchfile(); }

bool TouchFileRole::check_touchfile() const {
  const std::string path = _TOUCHFILE();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw Exception::create("IO", {{"error", "The system failed to test \"" + path + "\": " + errno_text(errno)}});
}

std::string TouchFileRole::_TOUCHFILE() const {
  throw Exception::create("NotImplemented", {{"class", "Halyard::Server::Type::Role::TouchFileRole"}});
}

std::string class_name_of(std::string_view name) {
  if (name.starts_with(CLASS_PREFIX)) return std::string(name);
  return std::string(CLASS_PREFIX) + std::string(name);
}

namespace EnabledCache {

int set(std::string_view class_name, int value) {
  if (!class_name.starts_with(CLASS_PREFIX) || class_name.size() == CLASS_PREFIX.size())
    throw Exception::create("ProgrammingError",
                            {{"message", "not a role class name: \"" + Term::visible(class_name) + "\""}});
  if (value != 0 && value != 1)
    throw Exception::create("ProgrammingError",
                            {{"message", "enabled cache value must be 0 or 1, not " + std::to_string(value)}});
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
  int v = it->second;
  c.erase(it);
  return v;
}

void _unset_all() { enabled_cache().clear(); }

}  // namespace EnabledCache

std::map<std::string, bool, std::less<>>& _AVAILABLE_CACHE() {
  static std::map<std::string, bool, std::less<>> cache;
  return cache;
}

bool postgres_flag() {
  return GlobalCache::is_true(GlobalCache::data(GlobalCache::SERVER_CACHE, GlobalCache::POSTGRES_KEY));
}

}  // namespace Halyard::Server::Type::Role
