// The main configuration file (parse and render) and its JSON cache.
// Input: the text, read both ways.
#include <sys/stat.h>

#include <cstdint>

#include "Halyard/Config/HyConfGuard.hpp"
#include "Halyard/Config/LoadConfig.hpp"
#include "Halyard/ConfigFiles.hpp"
#include "check.hpp"
#include "tmpdir.hpp"

namespace LC = Halyard::Config::LoadConfig;
using Halyard::Config::HyConfGuard;

namespace {
void stamp(const std::string& path, time_t t) {
  const struct timespec times[2] = {{t, 0}, {t, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const LC::ConfigMap map = LC::parse(in, "halyard.conf");
  for (const auto& [k, v] : map) {
    fuzz::require(LC::valid_key(k), "parsed key not valid", k);
    fuzz::require(LC::valid_value(v), "parsed value not valid", v);
  }
  // Rendering the settings into the text they came from changes nothing that
  // a reader sees.
  const std::string again = LC::render(in, map);
  fuzz::require(LC::parse(again, "halyard.conf") == map, "render changed the settings", in);

  // The same text as the cache file, valid by its time stamp.
  const std::string dir = fuzz::scratch_dir();
  Halyard::ConfigFiles::halyard_config_file = dir + "/halyard.conf";
  Halyard::ConfigFiles::halyard_config_cache_file = dir + "/halyard.conf.cache";
  fuzz::put_file(Halyard::ConfigFiles::halyard_config_file, "");
  fuzz::put_file(Halyard::ConfigFiles::halyard_config_cache_file, in);
  stamp(Halyard::ConfigFiles::halyard_config_file, 1000000);
  stamp(Halyard::ConfigFiles::halyard_config_cache_file, 1000001);
  HyConfGuard::clearcache();
  const auto answer = HyConfGuard::get_cache();
  // A cache stands for the main file: it holds nothing the file could not.
  if (answer.map) {
    for (const auto& [k, v] : *answer.map) {
      fuzz::require(LC::valid_key(k), "cached key not valid", k);
      fuzz::require(LC::valid_value(v), "cached value not valid", v);
    }
  }
  return 0;
}
