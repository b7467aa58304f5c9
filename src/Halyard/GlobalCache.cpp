/*
 * Reads cache documents on first use and keeps each outcome, loaded or refused, in a per-process
 * map keyed by cache name. load() turns a file into a Document, refusing it on size, type, owner,
 * write permission, JSON or shape, and records why. lookup() reports that reason, while data()
 * answers only the value and can demand a newer modification time. is_true() is the shared truth
 * rule for flag values, and reset() empties the map so the next access reads the file again.
 */
#include "Halyard/GlobalCache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>

#include "Halyard/Exception.hpp"
#include "Halyard/FileUtils/Read.hpp"
#include "Halyard/PwUtils.hpp"

namespace Halyard::GlobalCache {
namespace {

struct Document {
  bool loaded = false;
  std::string unread;  // why it was not loaded
  nlohmann::json data = nlohmann::json::object();
  time_t mtime = 0;
};

// std::less<> lets find() take a string_view without building a string.
std::map<std::string, Document, std::less<>>& documents() {
  static std::map<std::string, Document, std::less<>> docs;
  return docs;
}

Document load(const std::string& name) {
  Document doc;
  // At most 16 MiB (16 << 20 bytes) is read.
  auto r = FileUtils::read_regular_file(path_of(name), 16u << 20);
  if (r.status == FileUtils::ReadResult::Missing) {
    doc.unread = "it does not exist";
    return doc;
  }
  if (r.status != FileUtils::ReadResult::Ok) {
    // EINVAL with a known mode is taken to mean the file itself was refused: too large when it is
    // regular, otherwise the wrong file type.
    doc.unread = r.err == EINVAL && r.mode != 0
                     ? (S_ISREG(r.mode) ? "it is too large" : "it is not a regular file")
                     : "it cannot be read: " + errno_text(r.err);
    return doc;
  }
  // The cache speaks for the administrator (it can switch PostgreSQL off),
  // so only a document that root alone can have written is believed.
  if (r.uid != 0 && r.uid != ::geteuid()) {
    const std::string id = std::to_string(r.uid);
    const auto name = PwUtils::name_of_uid(r.uid);
    doc.unread = "it is owned by " + (name ? *name + " (uid " + id + ")" : "uid " + id) + ", not by root";
    return doc;
  }
  // 022 catches write permission for group or others; for mode 0666 both bits are set and the
  // reason reads "writable by its group and others (mode 0666)".
  if (r.mode & 022) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(r.mode & 07777));
    const char* who = (r.mode & 020) && (r.mode & 002) ? "its group and others" : (r.mode & 020) ? "its group" : "others";
    doc.unread = std::string("it is writable by ") + who + " (mode " + mode + ")";
    return doc;
  }
  // Values nested deeper than any flag needs are dropped while parsing: a
  // copy of a very deep value would recurse until the stack runs out.
  auto shallow = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) { return depth <= MAX_DEPTH; };
  // Returning false from the callback drops that value; with exceptions off, bad JSON yields a
  // discarded value instead of a throw.
  auto parsed = nlohmann::json::parse(r.content, shallow, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    doc.unread = "it is not valid JSON";
    return doc;
  }
  auto it = parsed.is_object() ? parsed.find("data") : parsed.end();
  if (!parsed.is_object() || it == parsed.end() || !it->is_object()) {
    doc.unread = "it has no \"data\" object";
    return doc;
  }
  doc.loaded = true;
  doc.data = std::move(*it);
  doc.mtime = r.mtime;
  return doc;
}

bool valid_name(std::string_view cache_name) {
  return !cache_name.empty() && cache_name.front() != '.' && cache_name.find('/') == std::string_view::npos &&
         cache_name.find('\0') == std::string_view::npos;
}

const Document& document(std::string_view cache_name) {
  auto& docs = documents();
  auto it = docs.find(cache_name);
  // A failed load is stored too, so a refused document is not read again until reset().
  if (it == docs.end()) it = docs.emplace(std::string(cache_name), load(std::string(cache_name))).first;
  return it->second;
}

}  // namespace

std::string path_of(std::string_view cache_name) { return CACHE_DIR + "/" + std::string(cache_name) + ".json"; }

Reading lookup(std::string_view cache_name, std::string_view key) {
  if (!valid_name(cache_name)) return {std::nullopt, "it is not a cache name"};
  const Document& doc = document(cache_name);
  if (!doc.loaded) return {std::nullopt, doc.unread};
  auto v = doc.data.find(std::string(key));
  // Key absent: no value and an empty reason.
  if (v == doc.data.end()) return {};
  return {*v, ""};
}

std::optional<nlohmann::json> data(std::string_view cache_name, std::string_view key, time_t not_before) {
  if (!valid_name(cache_name)) return std::nullopt;
  // The time rule below wants the file strictly newer: an mtime equal to not_before is refused.
  const Document& doc = document(cache_name);
  // 0 asks for no time rule: a cache restored with epoch times still counts.
  if (!doc.loaded || (not_before > 0 && doc.mtime <= not_before)) return std::nullopt;
  auto v = doc.data.find(std::string(key));
  if (v == doc.data.end()) return std::nullopt;
  return *v;
}

bool is_true(const std::optional<nlohmann::json>& value) {
  if (!value) return false;
  const nlohmann::json& v = *value;
  switch (v.type()) {
    case nlohmann::json::value_t::null: return false;
    case nlohmann::json::value_t::boolean: return v.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    // Every number is judged by its value as a double, so 0, 0u and 0.0 are all false.
    case nlohmann::json::value_t::number_float: return v.get<double>() != 0.0;
    case nlohmann::json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // Only "" and "0" are false among strings; "false" is true.
      return !s.empty() && s != "0";
    }
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return !v.empty();
    default: return false;
  }
}

void reset() { documents().clear(); }

}  // namespace Halyard::GlobalCache
