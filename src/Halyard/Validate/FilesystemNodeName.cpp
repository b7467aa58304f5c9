#include "Halyard/Validate/FilesystemNodeName.hpp"

#include <string>

#include "Halyard/Exception.hpp"

namespace Halyard::Validate::FilesystemNodeName {
namespace {

// Linux's NAME_MAX: longer components are refused by every file system.
constexpr size_t MAX_BYTES = 255;

// Why `name` is not a node name; empty when it is one.
std::string problem(std::string_view name) {
  if (name.empty()) return "a file name cannot be empty";
  if (name == "." || name == "..") return "a file name cannot be \".\" or \"..\"";
  if (name.size() > MAX_BYTES) return "a file name cannot be longer than 255 bytes";
  if (name.find('/') != std::string_view::npos) return "a file name cannot contain a slash";
  if (name.find('\0') != std::string_view::npos) return "a file name cannot contain a NUL byte";
  return "";
}

}  // namespace

bool is_valid(std::string_view name) { return problem(name).empty(); }

void validate_or_die(std::string_view name) {
  std::string reason = problem(name);
  if (reason.empty()) return;
  // The NUL byte would cut the message short wherever it is printed.
  std::string shown(name);
  for (char& c : shown)
    if (c == '\0') c = '?';
  throw Exception::create("Validation", {{"value", shown}, {"reason", reason}});
}

}  // namespace Halyard::Validate::FilesystemNodeName
