// The global data cache: any document is an empty cache or a map of values,
// and the truth rule answers for every value.
#include <cstdint>

#include "Halyard/GlobalCache.hpp"
#include "check.hpp"
#include "tmpdir.hpp"

namespace GC = Halyard::GlobalCache;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  GC::CACHE_DIR = fuzz::scratch_dir();
  fuzz::put_file(GC::CACHE_DIR + "/global.json", in);
  GC::reset();
  for (const auto& key : {GC::REMOTE_MYSQL_KEY, GC::POSTGRES_KEY, std::string("x")}) {
    auto v = GC::data(GC::SERVER_CACHE, key);
    const bool flag = GC::is_true(v);
    if (!v || v->is_null()) fuzz::require(!flag, "absent value counts as true", in);
    if (v) (void)v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return 0;
}
