#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Halyard/OS.hpp"
#include "Halyard/Regex.hpp"
#include "Halyard/ServiceManager.hpp"
#include "Halyard/ServiceManager/Base.hpp"
#include "Halyard/Text/EditDistance.hpp"

// Declarative definitions of site services: a JSON object of attribute values.
namespace Halyard::ServiceManager {

namespace {

// A definition value of the wrong type or out of range: the whole definition
// is refused, with the key named (the caller adds the file).
[[noreturn]] void bad_value(const char* key, const std::string& wanted, const nlohmann::json& v) {
  std::string shown = v.dump();
  if (shown.size() > 60) shown = shown.substr(0, 57) + "...";
  throw std::runtime_error("the value of \"" + std::string(key) + "\" must be " + wanted + ", not " + shown);
}

// The stated ranges of the numeric attributes.
struct Range {
  const char* key;
  int low, high;
  const char* unit;
};
constexpr Range kNumbers[] = {
    {"restart_attempts", 0, 100, ""},
    {"startup_timeout", 1, 3600, " seconds"},
    {"suspend_time", 0, 86400, " seconds"},
};
constexpr const char* kFlags[] = {"block_fresh_install", "can_check_service_status", "disable_output_partial",
                                  "graceful_by_default", "has_single_pid",           "is_configured",
                                  "is_halyard_service",  "support_reload",           "is_graceful_restart_enabled"};

int whole_number(const char* key, const nlohmann::json& v, int low, int high, const std::string& unit) {
  const std::string wanted =
      "a whole number from " + std::to_string(low) + " to " + std::to_string(high) + unit;
  if (!v.is_number_integer()) bad_value(key, wanted, v);
  // Compared as the JSON library's own integer types: never cast first.
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(high) || (low > 0 && u < static_cast<unsigned long long>(low)))
      bad_value(key, wanted, v);
    return static_cast<int>(u);
  }
  auto n = v.get<long long>();
  if (n < low || n > high) bad_value(key, wanted, v);
  return static_cast<int>(n);
}

std::string pattern_text(const char* key, const nlohmann::json& v) {
  if (!v.is_string()) bad_value(key, "a pattern (a string)", v);
  std::string text = v.get<std::string>();
  try {
    Regex check(text);
  } catch (const Exception& e) {
    // The compiler's own words ("bad pattern ... at offset N: ..."), without
    // the kind's heading.
    const std::string why = e.get("message") ? e.get_text("message") : e.to_string_no_id();
    throw std::runtime_error("the value of \"" + std::string(key) + "\" is not a valid pattern: " + why);
  }
  return text;
}

// The code point of the well-formed UTF-8 sequence at the start of `s` (no
// overlong forms, no surrogates, nothing above U+10FFFF) and its length;
// length 0 when the bytes are not UTF-8.
std::pair<char32_t, size_t> utf8_decode(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t n;
  char32_t cp, min;
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07, min = 0x10000;
  else return {0, 0};
  for (size_t i = 1; i < n; ++i) {
    if (!cont(i)) return {0, 0};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

// Characters that change what a terminal or a log line shows rather than
// being shown: C0, DEL, C1 (U+0080-U+009F), and the Unicode bidirectional
// controls, which reorder the text around them (a name shown reversed).
bool is_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Whether `s` holds a control character or is not UTF-8 at all (a lone byte
// 0x80-0x9F is a C1 control to an 8-bit terminal).
bool has_control_character(std::string_view s) {
  while (!s.empty()) {
    const auto [cp, n] = utf8_decode(s);
    if (n == 0 || is_control(cp)) return true;
    s.remove_prefix(n);
  }
  return false;
}

// A value that becomes a unit name, a script or file name, a user name or an
// argument of a helper (systemctl, the package database): one word that no
// program can take for an option or a path.
bool usable_name(std::string_view s) {
  return !s.empty() && s.front() != '-' && s != "." && s != ".." && s.size() <= 255 &&
         s.find('/') == std::string_view::npos && !has_control_character(s);
}
constexpr const char* kNameWanted = "a name (not empty, not starting with \"-\", without \"/\" or control characters)";

// A program run as root with arguments: an argument vector handed to
// execve, never a command line for a shell, so a single string is refused.
constexpr size_t kArgvWords = 32;
constexpr size_t kArgvWordBytes = 4096;
constexpr const char* kArgvWanted =
    "a list of strings: the program's full path (starting with \"/\"), then its arguments; at most 32 "
    "strings of at most 4096 bytes, UTF-8 without control characters";

std::vector<std::string> argument_vector(const char* key, const nlohmann::json& v, const std::string& wanted) {
  if (!v.is_array() || v.empty() || v.size() > kArgvWords) bad_value(key, wanted, v);
  std::vector<std::string> words;
  for (const auto& w : v) {
    if (!w.is_string()) bad_value(key, wanted, v);
    std::string word = w.get<std::string>();
    if (word.size() > kArgvWordBytes || has_control_character(word)) bad_value(key, wanted, v);
    words.push_back(std::move(word));
  }
  if (words.front().size() < 2 || words.front().front() != '/') bad_value(key, wanted, v);
  return words;
}

// Several programs that must all pass: one argument vector, or a list of
// them, run in order.
constexpr size_t kMostTests = 8;
const std::string kTestsWanted = std::string(kArgvWanted) + "; or a list of at most 8 such lists";

ConfigTests argument_vectors(const char* key, const nlohmann::json& v) {
  if (!v.is_array() || v.empty()) bad_value(key, kTestsWanted, v);
  if (!v.front().is_array()) return {argument_vector(key, v, kTestsWanted)};
  if (v.size() > kMostTests) bad_value(key, kTestsWanted, v);
  ConfigTests tests;
  for (const auto& one : v) tests.push_back(argument_vector(key, one, kTestsWanted));
  return tests;
}

}  // namespace

namespace {

// Distribution families a definition may give values for, and which of them
// apply to the running system's family (the Ubuntu family is Debian's too,
// its own values win).
constexpr std::string_view kFamilies[] = {"debian", "ubuntu", "rhel", "linux"};

std::vector<std::string> applicable_families(const std::string& base_distro) {
  if (base_distro == "ubuntu") return {"debian", "ubuntu"};
  return {base_distro};
}

// Lays the values of the running family over the definition's common ones.
void apply_distro_values(nlohmann::json& j, const std::optional<std::string>& base_distro) {
  if (!j.contains("distro")) return;
  nlohmann::json by_family = j.at("distro");
  j.erase("distro");
  if (!by_family.is_object()) bad_value("distro", "an object of distribution families", by_family);
  for (const auto& [family, values] : by_family.items()) {
    if (std::find(std::begin(kFamilies), std::end(kFamilies), family) == std::end(kFamilies))
      throw std::runtime_error("\"distro\" names the unknown distribution family \"" + family +
                               "\" (known: debian, ubuntu, rhel, linux)");
    if (!values.is_object() || values.contains("distro") || values.contains("base"))
      bad_value("distro", "an object of attribute values per family", values);
  }
  for (const auto& family : applicable_families(base_distro ? *base_distro : OS::base_distro()))
    if (by_family.contains(family)) j.update(by_family.at(family));
}

}  // namespace

namespace {

// Every key a definition may have: the attributes read below, "base" and
// "distro".
constexpr std::string_view kKnownKeys[] = {
    "base",
    "block_fresh_install",
    "can_check_service_status",
    "command_line_regex",
    "config_test",
    "disable_output_partial",
    "distro",
    "doomed_rules",
    "graceful_by_default",
    "has_single_pid",
    "is_configured",
    "is_graceful_restart_enabled",
    "is_halyard_service",
    "not_configured_reason",
    "pid_exe",
    "pidfile",
    "ports",
    "processowner",
    "restart_args",
    "restart_attempts",
    "service",
    "service_binary",
    "service_override",
    "service_package",
    "service_to_suspend",
    "shutdown_args",
    "startup_args",
    "startup_timeout",
    "support_reload",
    "suspend_time",
};

void note_unknown_keys(const nlohmann::json& object, const std::string& where, std::vector<std::string>& notes) {
  if (!object.is_object()) return;
  for (const auto& [key, value] : object.items()) {
    if (std::find(std::begin(kKnownKeys), std::end(kKnownKeys), key) != std::end(kKnownKeys)) continue;
    std::string lowered = key;
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string note = "unknown key \"" + key + "\"" + where + " (ignored)";
    if (auto near = Text::closest(lowered, kKnownKeys, 2)) note += "; did you mean \"" + *near + "\"?";
    notes.push_back(std::move(note));
  }
}

// The JSON library's messages begin with its own exception's name
// ("[json.exception.parse_error.101] parse error at line 1, column 2: ...").
std::string plain_json_error(const nlohmann::json::exception& e) {
  std::string text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  if (dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
    if (text.starts_with("parse error ")) text.erase(0, 12);
    return "it is not valid JSON " + text;
  }
  // A number no setting could hold ("1e400") fails while the text is read,
  // before any key is looked at.
  if (dynamic_cast<const nlohmann::json::out_of_range*>(&e) && text.starts_with("number overflow parsing ")) {
    text.erase(0, 24);
    return "it holds a number too large for any setting: " + text;
  }
  return text;
}

Attributes read_attributes(const std::string& text, std::string* base_class,
                           const std::optional<std::string>& base_distro, std::vector<std::string>* notes) {
  nlohmann::json j = nlohmann::json::parse(text);  // throws on malformed text
  if (!j.is_object()) throw std::runtime_error("a service definition must be a JSON object");
  if (notes) {
    note_unknown_keys(j, "", *notes);
    if (j.contains("distro") && j.at("distro").is_object())
      for (const auto& [family, values] : j.at("distro").items())
        note_unknown_keys(values, " in the \"" + family + "\" values of \"distro\"", *notes);
  }
  apply_distro_values(j, base_distro);
  Attributes a;
  auto str = [&](const char* k, std::optional<std::string>& dst) {
    if (!j.contains(k)) return;
    const auto& v = j.at(k);
    if (!v.is_string()) bad_value(k, "a string", v);
    dst = v.get<std::string>();
  };
  auto name = [&](const char* k, std::optional<std::string>& dst) {
    str(k, dst);
    if (dst && !usable_name(*dst)) bad_value(k, kNameWanted, j.at(k));
  };
  auto flag = [&](const char* k) -> std::optional<int> {
    if (!j.contains(k)) return std::nullopt;
    const auto& v = j.at(k);
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (!v.is_number_integer() || (v != 0 && v != 1)) bad_value(k, "true, false, 1 or 0", v);
    return v.get<int>();
  };
  auto number = [&](const Range& r) -> std::optional<int> {
    if (!j.contains(r.key)) return std::nullopt;
    return whole_number(r.key, j.at(r.key), r.low, r.high, r.unit);
  };
  auto list = [&](const char* k, std::optional<std::vector<std::string>>& dst) {
    if (!j.contains(k)) return;
    const auto& v = j.at(k);
    if (v.is_string()) {
      dst = std::vector<std::string>{v.get<std::string>()};
      return;
    }
    if (!v.is_array()) bad_value(k, "a string or a list of strings", v);
    std::vector<std::string> words;
    for (const auto& w : v) {
      if (!w.is_string()) bad_value(k, "a string or a list of strings", v);
      words.push_back(w.get<std::string>());
    }
    dst = std::move(words);
  };

  std::optional<int>* flag_fields[] = {&a.block_fresh_install, &a.can_check_service_status,
                                       &a.disable_output_partial, &a.graceful_by_default,
                                       &a.has_single_pid,      &a.is_configured,
                                       &a.is_halyard_service,  &a.support_reload,
                                       &a.is_graceful_restart_enabled};
  for (size_t i = 0; i < std::size(kFlags); ++i) *flag_fields[i] = flag(kFlags[i]);
  a.restart_attempts = number(kNumbers[0]);
  a.startup_timeout = number(kNumbers[1]);
  a.suspend_time = number(kNumbers[2]);

  if (j.contains("command_line_regex")) a.command_line_regex = pattern_text("command_line_regex", j.at("command_line_regex"));
  if (j.contains("config_test"))
    a.config_test = std::optional<ConfigTests>(argument_vectors("config_test", j.at("config_test")));
  str("not_configured_reason", a.not_configured_reason);
  if (j.contains("pid_exe")) a.pid_exe = pattern_text("pid_exe", j.at("pid_exe"));
  str("pidfile", a.pidfile);
  if (j.contains("ports")) {
    const auto& v = j.at("ports");
    if (!v.is_array()) bad_value("ports", "a list of port numbers from 1 to 65535", v);
    std::vector<int> ports;
    for (const auto& p : v) ports.push_back(whole_number("ports", p, 1, 65535, ""));
    a.ports = std::move(ports);
  }
  name("processowner", a.processowner);
  list("restart_args", a.restart_args);
  name("service", a.service);
  if (j.contains("service_binary")) {
    // The program the tool runs: a full path, never looked up.
    std::optional<std::string> bin;
    str("service_binary", bin);
    if (bin->empty() || bin->front() != '/' || has_control_character(*bin))
      bad_value("service_binary", "a full path (starting with \"/\", without control characters)", j.at("service_binary"));
    a.service_binary = std::optional<std::string>(*bin);
  }
  name("service_override", a.service_override);
  list("service_package", a.service_package);
  if (a.service_package)
    for (const auto& p : *a.service_package)
      if (!usable_name(p)) bad_value("service_package", kNameWanted, nlohmann::json(p));
  name("service_to_suspend", a.service_to_suspend);
  list("shutdown_args", a.shutdown_args);
  list("startup_args", a.startup_args);
  if (j.contains("doomed_rules")) {
    const auto& v = j.at("doomed_rules");
    DoomedRules r;
    if (v.is_object()) {
      if (!v.contains("pattern")) bad_value("doomed_rules", "a name, a list of names or {\"pattern\": ...}", v);
      r.pattern = pattern_text("doomed_rules", v.at("pattern"));
    } else {
      std::optional<std::vector<std::string>> names;
      list("doomed_rules", names);
      r.names = std::move(*names);
    }
    a.doomed_rules = std::move(r);
  }
  if (base_class && j.contains("base")) {
    std::optional<std::string> base;
    str("base", base);
    *base_class = *base;
  }
  return a;
}

}  // namespace

Attributes attributes_from_json(const std::string& text, std::string* base_class,
                                const std::optional<std::string>& base_distro, std::vector<std::string>* notes) {
  try {
    return read_attributes(text, base_class, base_distro, notes);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(plain_json_error(e));
  }
}


}  // namespace Halyard::ServiceManager
