/*
 * Resolves user names to uids and uids to names through the reentrant password-database calls,
 * caching every answer in a process-wide static. Misses are cached too, as empty optionals, so an
 * unknown name or uid is queried only once. Numeric input to normalize_to_uid bypasses both the
 * database and the cache. clear_cache replaces the whole cache.
 */
#include "Halyard/PwUtils.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <unordered_map>
#include <vector>

namespace Halyard::PwUtils {
namespace {

struct Cache {
  std::unordered_map<std::string, std::optional<uid_t>> by_name;
  std::unordered_map<uid_t, std::optional<std::string>> by_uid;
};
Cache& cache() {
  static Cache c;
  return c;
}

std::vector<char> pw_buffer() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // Uses 16384 bytes when sysconf reports no fixed limit.
  return std::vector<char>(size > 0 ? static_cast<size_t>(size) : 16384);
}

// getpw*_r answers ERANGE when an entry does not fit: grow and retry.
template <typename Lookup>
std::optional<passwd> lookup(Lookup call, std::vector<char>& buf) {
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = call(&pw, buf.data(), buf.size(), &found);
    // The buffer doubles on ERANGE until it reaches 1 MiB (1 << 20); an ERANGE at that size falls
    // through and gives nothing.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A return code of 0 with a null result means no such entry, not an error.
    if (rc != 0 || !found) return std::nullopt;
    return pw;
  }
}

}  // namespace

bool is_all_digits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<uid_t> normalize_to_uid(const std::string& user_or_uid) {
  if (user_or_uid.empty()) return std::nullopt;
  if (is_all_digits(user_or_uid)) {
    unsigned long long v = 0;
    auto [end, ec] = std::from_chars(user_or_uid.data(), user_or_uid.data() + user_or_uid.size(), v);
    // (uid_t)-1 is the "no uid" marker of the system calls, never an owner.
    if (ec != std::errc() || v >= std::numeric_limits<uid_t>::max()) return std::nullopt;
    return static_cast<uid_t>(v);
  }
  auto& c = cache();
  if (auto it = c.by_name.find(user_or_uid); it != c.by_name.end()) return it->second;
  std::vector<char> buf = pw_buffer();
  auto pw = lookup(
      [&](passwd* p, char* b, size_t n, passwd** r) { return ::getpwnam_r(user_or_uid.c_str(), p, b, n, r); }, buf);
  std::optional<uid_t> uid;
  if (pw) uid = pw->pw_uid;
  // The answer is stored even when it is empty, so later calls for the same unknown name return
  // from the cache.
  c.by_name.emplace(user_or_uid, uid);
  return uid;
}

std::optional<std::string> name_of_uid(uid_t uid) {
  auto& c = cache();
  if (auto it = c.by_uid.find(uid); it != c.by_uid.end()) return it->second;
  std::vector<char> buf = pw_buffer();
  auto pw = lookup([&](passwd* p, char* b, size_t n, passwd** r) { return ::getpwuid_r(uid, p, b, n, r); }, buf);
  std::optional<std::string> name;
  if (pw && pw->pw_name) name = std::string(pw->pw_name);
  c.by_uid.emplace(uid, name);
  return name;
}

void clear_cache() { cache() = Cache{}; }

}  // namespace Halyard::PwUtils
