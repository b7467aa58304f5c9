// The global data cache: any document is an empty cache or a map of values,
// and the truth rule answers for every value.
#include <cstdint>
#include <string>
#include <vector>

#include "Halyard/GlobalCache.hpp"
#include "check.hpp"
#include "tmpdir.hpp"

namespace GC = Halyard::GlobalCache;
using nlohmann::json;

namespace {
// A value whose nesting stays within the cache's depth limit: the cache keeps
// it whole. Values of "data" sit at depth 2 of the document.
bool kept_whole(const json& v, int depth = 2) {
  if (!v.is_structured() || v.empty()) return true;
  if (depth + 1 > GC::MAX_DEPTH) return false;
  for (const auto& e : v)
    if (!kept_whole(e, depth + 1)) return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  GC::CACHE_DIR = fuzz::scratch_dir();
  fuzz::put_file(GC::CACHE_DIR + "/global.json", in);
  GC::reset();

  // What the document holds, read apart from the cache: a map of values when
  // it is a JSON object whose "data" member is an object; an empty cache
  // otherwise.
  const json doc = json::parse(in, nullptr, /*allow_exceptions=*/false);
  const json* values = nullptr;
  if (doc.is_object()) {
    const auto it = doc.find("data");
    if (it != doc.end() && it->is_object()) values = &*it;
  }
  std::vector<std::string> keys = {GC::REMOTE_MYSQL_KEY, GC::POSTGRES_KEY, "x", "data", ""};
  if (values) {
    for (const auto& [k, v] : values->items()) {
      if (keys.size() >= 32) break;
      keys.push_back(k);
    }
  }
  for (const auto& key : keys) {
    const auto v = GC::data(GC::SERVER_CACHE, key);
    const json* want = nullptr;
    if (values) {
      const auto it = values->find(key);
      if (it != values->end()) want = &*it;
    }
    if (!want) {
      fuzz::require(!v, "a value for a key the document does not map", key);
    } else {
      fuzz::require(v.has_value(), "no value for a key the document maps", key);
      // A deeper value loses what lies below the limit, but not its kind.
      fuzz::require(v->type() == want->type(), "a value of another kind than the document's", key);
      if (kept_whole(*want)) fuzz::require(*v == *want, "a value other than the document's", key);
    }
    const bool flag = GC::is_true(v);
    if (!v || v->is_null()) fuzz::require(!flag, "absent value counts as true", in);
    if (v) (void)v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return 0;
}
