#pragma once
// Read access to the product's main configuration (setting name -> text).
//
// The guarded, cached loader of the configuration file is not part of this
// tool yet: until it is, the configuration reads as empty, which makes every
// setting false.

#include <map>
#include <string>
#include <string_view>

namespace Halyard::Config::LoadHyConf {

using ConfigMap = std::map<std::string, std::string>;

/// The shared read-only view of the main configuration.
const ConfigMap& loadhyconf_not_copy();

/// A setting is false when absent, empty or the text "0".
bool is_true(const ConfigMap& conf, std::string_view key);

}  // namespace Halyard::Config::LoadHyConf
