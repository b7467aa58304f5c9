/*
 * Table tests for two name checks: FilesystemNodeName accepts one path component of 1 to 255
 * bytes, but not ".", "..", a slash or a NUL. Every rejected name must also make validate_or_die
 * throw a "Validation" Exception that carries a non-empty "reason". Service names may hold
 * letters, digits and "-_@.", but not start with "-", "." or "@".
 */
#include "Halyard/Validate/FilesystemNodeName.hpp"

#include <gtest/gtest.h>

#include "Halyard/Exception.hpp"
#include "Halyard/Validate/Service.hpp"

namespace Halyard::Validate {
namespace {

TEST(FilesystemNodeName, AcceptsOnlySinglePathComponents) {
  const std::pair<std::string, bool> cases[] = {
      {"svc", true},       {"a.b-c_d@e", true}, {"...", true},          {".hidden", true},
      {std::string(255, 'x'), true},            {std::string(256, 'x'), false},
      {"", false},         {".", false},        {"..", false},          {"a/b", false},
      {"/", false},        {std::string("a\0b", 3), false},
  };
  for (const auto& [name, valid] : cases) {
    // PrintToString escapes the NUL and shortens the long names, so traces stay readable.
    SCOPED_TRACE(testing::PrintToString(name));
    EXPECT_EQ(FilesystemNodeName::is_valid(name), valid);
    if (valid) {
      EXPECT_NO_THROW(FilesystemNodeName::validate_or_die(name));
      continue;
    }
    try {
      FilesystemNodeName::validate_or_die(name);
      // Reached only when validate_or_die accepted a name that is_valid rejected.
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_TRUE(e.isa("Validation")) << e.kind();
      EXPECT_FALSE(e.get_text("reason").empty());
    }
  }
}

TEST(ServiceName, PermittedCharacters) {
  const std::pair<std::string, bool> cases[] = {
      {"httpd", true},    {"pure-ftpd", true}, {"halyard_php_fpm", true}, {"getty@tty1", true}, {"exim4.x", true},
      {"", false},        {"-H", false},       {"a b", false},            {"a/b", false},       {"a|b", false},
      {"svc\n", false},   {"é", false},           {"_private", true},         {"9svc", true},
      {".hidden", false}, {"@x", false},       {"--help", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(Service::is_valid(name), valid) << testing::PrintToString(name);
}

}  // namespace
}  // namespace Halyard::Validate
