/*
 * Checks that is_dnsonly follows the marker file's presence unless DNSONLY_MODE is set, which wins
 * either way, and that an untestable marker path reads as absent.
 */
#include "Halyard/Server/Type.hpp"

#include <gtest/gtest.h>

#include "TestUtil.hpp"

namespace Type = Halyard::Server::Type;

TEST(ServerType, DnsOnlyModeOverridesTheMarker) {
  halyard_test::TempDir dir;
  Type::DNSONLY_FILE = dir / "dnsonly";
  struct Case {
    bool marker;
    std::optional<bool> mode;
    bool want;
  } cases[] = {{false, {}, false}, {true, {}, true}, {true, false, false}, {false, true, true}};
  for (const auto& c : cases) {
    ::unlink(Type::DNSONLY_FILE.c_str());
    // An empty file is enough, because the first two cases show that presence alone decides.
    if (c.marker) halyard_test::spew(Type::DNSONLY_FILE, "");
    Type::DNSONLY_MODE = c.mode;
    EXPECT_EQ(Type::is_dnsonly(), c.want) << "marker " << c.marker << " mode " << c.mode.value_or(-1);
  }
  // Cleared so that a forced mode from the last case cannot hide the marker check below.
  Type::DNSONLY_MODE.reset();
  // A marker that cannot be tested (name too long) counts as absent.
  Type::DNSONLY_FILE = dir / std::string(5000, 'x');
  EXPECT_FALSE(Type::is_dnsonly());
  // Put back so that later tests in this process do not look inside the removed temporary
  // directory.
  Type::DNSONLY_FILE = "/var/halyard/dnsonly";
}
