#pragma once
// The product's global data cache: one JSON document per cache name, written
// by other programs of the product, read here. Each document is an object
// whose "data" member is an object of named values.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace Halyard::GlobalCache {

/// Documents live at CACHE_DIR + "/" + cache name + ".json".
inline std::string CACHE_DIR = "/etc/halyard/globalcache";
/// Deepest nesting kept from a cache document; deeper values are dropped.
inline constexpr int MAX_DEPTH = 64;

/// The cache that carries the server's feature flags (remote MySQL,
/// PostgreSQL availability), and the names of those flags.
inline const std::string SERVER_CACHE = "global";
inline const std::string REMOTE_MYSQL_KEY = "remote_mysql";
inline const std::string POSTGRES_KEY = "has_postgres";

/// The value named `key` in the cache `cache_name`, when the document was
/// loaded, its data has the key, and (when `not_before` is above 0) the
/// document's modification time is later than `not_before`. Each document is read once per process; a
/// missing, unreadable, oversized or malformed document (or a data member
/// that is not an object) is an empty cache, and so is one that someone
/// other than root (or the user running the tool) owns or may write: the
/// cache stands for the administrator's word. A cache name that is empty or
/// holds a '/' or starts with '.' answers nothing.
std::optional<nlohmann::json> data(std::string_view cache_name, std::string_view key, time_t not_before = 0);

/// What a document says about one key: the value, or nothing with the reason
/// why the document says nothing (`unread` names why it could not be used;
/// empty when it was read and simply has no such key).
struct Reading {
  std::optional<nlohmann::json> value;
  std::string unread;
};
/// As data (without the time rule), telling a document that could not be
/// used (missing, unreadable, oversized, malformed, owned or writable by
/// another user) from one without the key.
Reading lookup(std::string_view cache_name, std::string_view key);

/// The file of a cache document.
std::string path_of(std::string_view cache_name);

/// The one truth rule for flags read from the cache: false when absent,
/// null, false, 0, an empty string or "0" (an empty array or object too);
/// true otherwise.
bool is_true(const std::optional<nlohmann::json>& value);

/// Forgets every loaded document (tests).
void reset();

}  // namespace Halyard::GlobalCache
