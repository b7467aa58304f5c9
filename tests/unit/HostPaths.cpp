// Keeps every unit test away from the host's state files: paths the tool
// writes as root point where nothing can be created, unless a test points
// them at its own directory.
#include <gtest/gtest.h>

#include "Halyard/Binaries/Role/Cmd.hpp"
#include "Halyard/ConfigFiles.hpp"
#include "Halyard/OS/Identity.hpp"
#include "Halyard/Services/Log.hpp"
#include "Halyard/Timezones.hpp"

namespace {

class HostPaths : public ::testing::Environment {
 public:
  void SetUp() override {
    Halyard::OS::IDENTITY_CACHE_LINK = "/proc/halyard-unit-tests/caches/os/identity";
    Halyard::Binaries::Role::Cmd::LOCK_DIR = "/proc/halyard-unit-tests/pkglocks";
    // Starting a service lifts the limits, which loads (as root: locks,
    // completes, saves and caches) the main configuration.
    namespace Files = Halyard::ConfigFiles;
    Files::halyard_config_file = "/proc/halyard-unit-tests/etc/halyard.conf";
    Files::halyard_config_cache_file = "/proc/halyard-unit-tests/etc/halyard.conf.cache";
    Files::halyard_config_lock_file = "/proc/halyard-unit-tests/etc/halyard.conf.lock";
    Files::halyard_config_defaults_file = "/proc/halyard-unit-tests/etc/halyard.conf.defaults";
    // The daemon environment computes the zone; setting it writes these.
    namespace TZ = Halyard::Timezones;
    TZ::LOCALTIME_FILE = "/proc/halyard-unit-tests/etc/localtime";
    TZ::ZONE_CACHE_FILE = "/proc/halyard-unit-tests/timezones.cache";
    TZ::CLOCK_FILE = "/proc/halyard-unit-tests/etc/sysconfig/clock";
    TZ::TIMEDATECTL = "/proc/halyard-unit-tests/bin/timedatectl";
    // A failed run asks the journal to sync before its log is shown.
    Halyard::Services::Log::JOURNALCTL_PROGRAM = "/proc/halyard-unit-tests/bin/journalctl";
  }
};

[[maybe_unused]] ::testing::Environment* const host_paths = ::testing::AddGlobalTestEnvironment(new HostPaths);

}  // namespace
