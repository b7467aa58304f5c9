#pragma once
// Validation and saving of the main configuration for a guard that holds
// the file's lock: missing settings get their defaults, the file is saved
// (never over an edit made after it was read, and never replacing a value
// the tool could not read), and the cache file is rewritten naming the main
// file it was made from, with the modification time that makes readers
// trust it (the main file's plus one second).
//
// Defaults: the built-in DEFAULTS, overridden and extended by the defaults
// file (ConfigFiles::halyard_config_defaults_file, same format) when it
// exists. Only settings this tool reads have built-in defaults, each equal
// in effect to the setting's absence.

#include <map>
#include <string>
#include <string_view>

#include "Halyard/Config/HyConfGuard.hpp"
#include "Halyard/Maxmem.hpp"

namespace Halyard::Config::HyConfCore {

/// coredump=0 (no core dumps), maxmem=4096 (MiB; the smallest memory limit
/// the limits code applies, so a larger server's default still wins),
/// skipmailman=0 (the mailing-list manager may run).
inline ConfigMap DEFAULTS = {{"coredump", "0"}, {"maxmem", "4096"}, {"skipmailman", "0"}};

/// A setting whose value must follow a rule: the test, and what it asks
/// for (as the warning words it).
struct Rule {
  bool (*valid)(std::string_view value);
  std::string expected;
};
/// The settings with a rule. maxmem follows the limits' own reading of it.
inline const std::map<std::string, Rule> RULES = {
    {"maxmem",
     {[](std::string_view v) { return Maxmem::parse_setting(v).has_value(); },
      "a whole number of MiB from 0 to " + std::to_string(Maxmem::MAX_SETTING)}}};

/// Whether every setting of `conf` that has a rule follows it. A cache file
/// is believed only then: it is not validated as the main file is.
bool values_are_valid(const ConfigMap& conf);

/// The built-in defaults with the defaults file's settings over them.
ConfigMap defaults();

/// Sets one setting in the guard's data; false (nothing changed) for a key
/// or value the file cannot hold.
bool set(HyConfGuard& g, const std::string& key, const std::string& value);
/// Fills every default setting the data lacks and records it in `missing`.
void find_missing_keys(HyConfGuard& g);
/// Checks each value against its rule. One that breaks it is left as the
/// administrator wrote it, in the data and in the file; the setting's reader
/// warns and uses the default for the run (a debug note here).
void validate_keys(HyConfGuard& g);
/// When the data changed: reports it and saves, if the guard holds the
/// exclusive lock.
void notify_and_save_if_changed(HyConfGuard& g);
void log_missing_values(HyConfGuard& g);
void notify_missing_file(HyConfGuard& g);
/// Writes the data into the main file (temporary file, fsync, rename),
/// keeping its comments, owner and mode. Needs the exclusive lock. Gives up
/// with a warning, keeping the file on disk, when just before the rename the
/// path no longer holds the file read or last saved (device, inode,
/// modification time to the nanosecond): an administrator's edit does not
/// take the lock.
bool save(HyConfGuard& g);
/// Drops unsaved changes and releases the lock without refreshing the cache.
void abort(HyConfGuard& g);
/// Rewrites the cache file from the data, naming the main file it was made
/// from (device, inode, modification time to the nanosecond) and stamped
/// with the main file's time plus one second; only while the main file is
/// still the one read or saved, its modification second has ended and no
/// save gave up, so a cache never vouches for content it does not hold.
bool _update_cache(HyConfGuard& g);

}  // namespace Halyard::Config::HyConfCore
