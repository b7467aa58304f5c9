// Keeps every unit test away from the host's state files: paths the tool
// writes as root point where nothing can be created, unless a test points
// them at its own directory.
#include <gtest/gtest.h>

#include "Halyard/Binaries/Role/Cmd.hpp"
#include "Halyard/OS/Identity.hpp"

namespace {

class HostPaths : public ::testing::Environment {
 public:
  void SetUp() override {
    Halyard::OS::IDENTITY_CACHE_LINK = "/proc/halyard-unit-tests/caches/os/identity";
    Halyard::Binaries::Role::Cmd::LOCK_DIR = "/proc/halyard-unit-tests/pkglocks";
  }
};

[[maybe_unused]] ::testing::Environment* const host_paths = ::testing::AddGlobalTestEnvironment(new HostPaths);

}  // namespace
