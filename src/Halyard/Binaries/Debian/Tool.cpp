#include "Halyard/Binaries/Debian/Tool.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace Halyard::Binaries::Debian {

bool Dpkg::needs_lock(const std::vector<std::string>& args) const {
  // dpkg's actions that only read; the first action on the line decides.
  static constexpr std::array<std::string_view, 20> READ_ONLY = {
      "-l", "--list", "-L", "--listfiles", "-s", "--status", "-S", "--search", "-p", "--print-avail",
      "--print-architecture", "--print-foreign-architectures", "--compare-versions", "-C", "--audit",
      "--get-selections", "--version", "--help", "-c", "--contents"};
  for (const auto& a : args) {
    if (a.empty() || a[0] != '-') continue;
    if (std::find(READ_ONLY.begin(), READ_ONLY.end(), a) != READ_ONLY.end()) return false;
    if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) continue;  // an option with its value
    return true;
  }
  return true;
}

}  // namespace Halyard::Binaries::Debian
