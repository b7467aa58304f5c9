#include "Halyard/Config/LoadHyConf.hpp"

namespace Halyard::Config::LoadHyConf {

const ConfigMap& loadhyconf_not_copy() {
  static const ConfigMap empty;
  return empty;
}

bool is_true(const ConfigMap& conf, std::string_view key) {
  auto it = conf.find(std::string(key));
  return it != conf.end() && !it->second.empty() && it->second != "0";
}

}  // namespace Halyard::Config::LoadHyConf
