/*
 * Builds one process-wide instance on first use. It reads the identity through read_identity, then
 * picks a data class by a chain of fallbacks: for a release without a version, the newest class of
 * its family; else the exact "Distro"+major class; else, for a known family, its newest class;
 * last, the generic class. Every public accessor goes through instance(), so after clear_cache()
 * resets g_instance the next call reads the identity again. Typed accessors check the variant
 * alternative and throw ProgrammingError on a mismatch, and flush_disk_caches works only on the
 * identity cache link on disk.
 */
#include "Halyard/OS.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "Halyard/Debug.hpp"
#include "Halyard/Exception.hpp"

namespace Halyard::OS {
namespace {

// Once instance() returns, data is never null, because the last fallback there is
// make_generic_data.
struct Instance {
  Identity identity;
  std::unique_ptr<Data> data;
};

std::unique_ptr<Instance> g_instance;

// Upper-cases only the first byte, so "debian" with major "12" becomes the class name "Debian12".
std::string ucfirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// The newest data class of the first known family among the distribution
// and the families it names itself like; nothing when none is known.
std::unique_ptr<Data> family_data(const Identity& id) {
  // Words are tried in order, distro first and then each ID_LIKE word, and the first word whose
  // family has a class wins. For distro "kali" like "debian", "kali" matches nothing and "debian"
  // picks the highest of Debian11 and Debian12. The major is compared as a number, not as text,
  // and the limit of at most 4 digits keeps stoi in range.
  static constexpr std::pair<std::string_view, std::string_view> FAMILIES[] = {
      {"debian", "Debian"}, {"ubuntu", "Ubuntu"}, {"rhel", "Rhel"}};
  std::string words = id.distro + " " + id.like;
  for (size_t at = 0; at < words.size();) {
    size_t end = words.find(' ', at);
    if (end == std::string::npos) end = words.size();
    const std::string_view word(words.data() + at, end - at);
    at = end + 1;
    for (const auto& [family, prefix] : FAMILIES) {
      if (word != family) continue;
      std::string newest;
      int newest_major = -1;
      for (const auto& name : data_class_names()) {
        if (!name.starts_with(prefix)) continue;
        const std::string digits = name.substr(prefix.size());
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 4) continue;
        if (std::stoi(digits) > newest_major) newest_major = std::stoi(digits), newest = name;
      }
      // A family with no matching class falls through to the next word.
      if (!newest.empty()) return make_data(newest);
    }
  }
  return nullptr;
}

// Data for a release that names no version (Debian testing, a rolling
// distribution): its family's newest, else the generic class, said once.
std::unique_ptr<Data> versionless_data(const Identity& id) {
  auto data = family_data(id);
  std::string used = "the generic Linux data";
  if (data) {
    const std::string& name = data->class_name();
    // family_data only returns names with digits after the prefix, so this yields the major:
    // "Debian12" gives "12" and the text "the data of Debian 12".
    used = "the data of " + data->display_name() + " " + name.substr(name.find_first_of("0123456789"));
  }
  Debug::log_warn("\"" + OS_RELEASE_FILE + "\" names no version of the distribution \"" + id.distro + "\"" +
                  (id.like.empty() ? "" : " (like \"" + id.like + "\")") + "; " + used + " is used.");
  return data ? std::move(data) : make_generic_data();
}

// Data for a release of a known family that the tables do not know yet
// (Debian 13 before its data exists, a derivative such as Kali with its own
// version scheme): its family's newest, said once. Nothing when no family
// is known: the generic class serves it, as any unknown distribution.
std::unique_ptr<Data> unknown_version_data(Identity& id) {
  // The identity cache keeps no ID_LIKE.
  if (id.like.empty()) id.like = os_release_id_like();
  // ID_LIKE is filled into the instance's own identity, so it stays there afterwards.
  auto data = family_data(id);
  // Returning nothing lets instance() fall through to the generic class.
  if (!data) return nullptr;
  const std::string& name = data->class_name();
  // A minor of "0" or an empty minor is left out, so the message shows "13" rather than "13.0".
  Debug::log_warn("\"" + OS_RELEASE_FILE + "\" names the version \"" + id.major +
                  (id.minor.empty() || id.minor == "0" ? "" : "." + id.minor) + "\" of the distribution \"" +
                  id.distro + "\"" + (id.like.empty() ? "" : " (like \"" + id.like + "\")") +
                  ", which this tool has no data for; the data of " + data->display_name() + " " +
                  name.substr(name.find_first_of("0123456789")) + " is used.");
  return data;
}

const Instance& instance() {
  if (!g_instance) {
    auto made = std::make_unique<Instance>();
    // If reading fails, the identity stays default with an empty distro, which becomes
    // GENERIC_DISTRO below. If read_identity throws, g_instance stays empty and the next call
    // tries again.
    if (auto id = read_identity(IDENTITY_READER_GUARD)) made->identity = std::move(*id);
    if (made->identity.distro.empty()) made->identity.distro = GENERIC_DISTRO;
    else if (!made->identity.has_version()) made->data = versionless_data(made->identity);
    // Skipped when the versionless branch already set data, since versionless_data falls back to
    // the generic class itself.
    if (!made->data) made->data = make_data(ucfirst(made->identity.distro) + made->identity.major);
    // The generic distro is left out so that it never triggers a read of os-release for ID_LIKE.
    if (!made->data && made->identity.distro != GENERIC_DISTRO) made->data = unknown_version_data(made->identity);
    if (!made->data) made->data = make_generic_data();
    // Published only once it is fully built, so a failure part-way never leaves a half-made
    // instance behind.
    g_instance = std::move(made);
  }
  return *g_instance;
}

// Returns a copy of the answer, so the caller keeps nothing that points into the instance.
template <typename T>
T typed(std::string_view name) {
  const Value& v = instance().data->query(name);
  if (const T* t = std::get_if<T>(&v)) return *t;
  throw Exception::create("ProgrammingError",
                          {{"message", "the operating-system query \"" + std::string(name) + "\" has another type"}});
}

}  // namespace

std::string kernel() { return instance().identity.kernel; }
std::string distro() { return instance().identity.distro; }
std::string major() { return instance().identity.major; }
std::string minor() { return instance().identity.minor; }
std::string build() { return instance().identity.build; }
std::string data_class() { return instance().data->class_name(); }

Value query(std::string_view name) { return instance().data->query(name); }
std::vector<std::string> supported_methods() { return query_names(); }

Map systemd_service_name_map() { return typed<Map>("systemd_service_name_map"); }
std::string maillog_path() { return typed<std::string>("maillog_path"); }
std::string cron_bin_path() { return typed<std::string>("cron_bin_path"); }
Map binary_locations() { return typed<Map>("binary_locations"); }
std::string package_manager() { return typed<std::string>("package_manager"); }
std::string package_manager_module() { return typed<std::string>("package_manager_module"); }
bool retry_rpm_cmd_no_tty_hack() { return typed<bool>("retry_rpm_cmd_no_tty_hack"); }
std::string setup_tz_method() { return typed<std::string>("setup_tz_method"); }
std::string base_distro() { return typed<std::string>("base_distro"); }

int list_contains_value(std::string_view query_name, const std::optional<std::string>& value) {
  const Value& v = instance().data->query(query_name);
  const List* list = std::get_if<List>(&v);
  if (!list)
    throw Exception::create("ProgrammingError", {{"message", "the operating-system query \"" + std::string(query_name) +
                                                                 "\" does not answer a list"}});
  // The element type is optional<string>, so an undefined value matches an undefined element.
  return std::find(list->begin(), list->end(), value) != list->end() ? 1 : 0;
}

void assert_unreachable_on_ubuntu(const std::optional<std::string>& message) {
  if (base_distro() == "ubuntu")
    throw Exception::create("ProgrammingError",
                            {{"message", message.value_or("this code is not meant to be reached on Ubuntu")}});
}

// Example: "debian12" becomes "Debian12", with 6 letters followed by digits up to the end, so
// make_data finds the class and the result is "Debian 12". "Debian", "12" and "Debian12b" are
// rejected before any lookup.
std::optional<std::string> lookup_pretty_distro(std::string_view target) {
  std::string name = ucfirst(std::string(target));
  size_t letters = 0;
  while (letters < name.size() && std::isalpha(static_cast<unsigned char>(name[letters]))) ++letters;
  size_t digits = letters;
  while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits]))) ++digits;
  if (letters == 0 || digits == letters || digits != name.size()) return std::nullopt;
  auto data = make_data(name);
  if (!data) return std::nullopt;
  return data->display_name() + std::string(PRETTY_SEPARATOR) + name.substr(letters);
}

int flush_disk_caches() {
  struct stat st {};
  // lstat counts a custom link that exists but points nowhere as present.
  if (::lstat(CUSTOM_IDENTITY_LINK.c_str(), &st) == 0) return 0;
  ::unlink(IDENTITY_CACHE_LINK.c_str());
  // The result of unlink is ignored, so this returns 1 even when no cache link existed.
  return 1;
}

void clear_cache() { g_instance.reset(); }
// Does exactly what clear_cache() does.
void clear_cache_after_cloudlinux_update() { clear_cache(); }

}  // namespace Halyard::OS
