#include "Halyard/Server/Type/Role.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "Halyard/Debug.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/Term/Visible.hpp"

namespace Halyard::Server::Type::Role {
namespace {

std::map<std::string, int, std::less<>>& enabled_cache() {
  static std::map<std::string, int, std::less<>> cache;
  return cache;
}

// The cache is small; anything past this is not a cache we wrote.
constexpr size_t MAX_CACHE_BYTES = 4 * 1024 * 1024;

std::optional<std::string> read_regular_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR)
      Debug::log_warn("Failed to open \"" + Term::visible(path) + "\": " + errno_text(errno));
    return std::nullopt;
  }
  struct stat st {};
  std::string data;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > MAX_CACHE_BYTES) {
    Debug::log_warn("Ignoring \"" + Term::visible(path) + "\": not a regular file of a sensible size.");
    ::close(fd);
    return std::nullopt;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Debug::log_warn("Failed to read \"" + Term::visible(path) + "\": " + errno_text(errno));
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > MAX_CACHE_BYTES) break;
  }
  ::close(fd);
  return data;
}

bool flag_is_true(const nlohmann::json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v != 0;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return !s.empty() && s != "0";
  }
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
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
  auto text = read_regular_file(GLOBAL_CACHE_FILE);
  if (!text) return false;
  auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return false;
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_object()) return false;
  auto flag = data->find(POSTGRES_FLAG_KEY);
  return flag != data->end() && flag_is_true(*flag);
}

}  // namespace Halyard::Server::Type::Role
