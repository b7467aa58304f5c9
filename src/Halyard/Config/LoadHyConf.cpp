/*
 * Hands out the main configuration through HyConfGuard: loadhyconf_not_copy shares a read-only
 * map, first the memory-only map, then a still-valid memory cache, then a guarded load. loadhyconf
 * returns a copy the caller may change.
 */
#include "Halyard/Config/LoadHyConf.hpp"

#include "Halyard/Config/HyConfGuard.hpp"

namespace Halyard::Config::LoadHyConf {

std::shared_ptr<const ConfigMap> loadhyconf_not_copy() {
  if (HyConfGuard::memory_only) return HyConfGuard::memory_only;
  if (HyConfGuard::MEM_CACHE_HALYARD_CONFIG_MTIME != 0) {
    auto answer = HyConfGuard::get_cache();
    if (answer.valid) return answer.map;
  }
  HyConfGuard guard({.loadhyconf = true});
  if (guard.data) return guard.data;
  if (guard.cache) return guard.cache;
  // A function-local static, so every call that finds no map shares one empty instance and the
  // result is never null.
  static const auto empty = std::make_shared<const ConfigMap>();
  return empty;
}

ConfigMap loadhyconf() {
  HyConfGuard guard({.loadhyconf = true});
  return guard.config_copy();
}

bool is_true(const ConfigMap& conf, std::string_view key) {
  auto it = conf.find(std::string(key));
  // Only a missing key, an empty value or exactly "0" count as false; "00", "no" and "false" are
  // all true.
  return it != conf.end() && !it->second.empty() && it->second != "0";
}

}  // namespace Halyard::Config::LoadHyConf
