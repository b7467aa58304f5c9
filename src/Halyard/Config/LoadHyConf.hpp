#pragma once
// Read access to the product's main configuration (setting name -> text).
//
// Maps are shared: a reload replaces the process's map by a new one, so a
// map handed out stays valid and unchanged for as long as its holder keeps
// the pointer. Hold the pointer, not a reference into it.

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace Halyard::Config::LoadHyConf {

using ConfigMap = std::map<std::string, std::string>;

/// The shared read-only configuration: the memory cache when it still
/// belongs to the main file, else a fresh load (the cache file when valid,
/// else the parsed main file; as root, locked, completed with defaults and
/// saved). Never null.
std::shared_ptr<const ConfigMap> loadhyconf_not_copy();

/// A copy of the configuration that the caller may change.
ConfigMap loadhyconf();

/// A setting is false when absent, empty or the text "0".
bool is_true(const ConfigMap& conf, std::string_view key);

}  // namespace Halyard::Config::LoadHyConf
