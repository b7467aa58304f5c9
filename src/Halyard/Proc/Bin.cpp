/*
 * Finds a process's executable by reading its exe link, first under PsParser::PROC_PATH and then
 * under SECOND_PROC_PATH.
 */
#include "Halyard/Proc/Bin.hpp"

#include <unistd.h>

#include "Halyard/PsParser.hpp"

namespace Halyard::Proc::Bin {
namespace {
std::string read_link(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // An unreadable link (process gone, access refused) gives an empty string, which makes getbin
  // try the other path. readlink adds no terminator, so n sets the length.
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}
}  // namespace

std::string getbin(const std::string& pid) {
  if (pid.empty()) return {};
  std::string target = read_link(PsParser::PROC_PATH + "/" + pid + "/exe");
  if (target.empty()) target = read_link(SECOND_PROC_PATH + "/" + pid + "/exe");
  // A replaced or removed executable reads as "/path (deleted)".
  size_t ws = target.find_first_of(" \t\n");
  if (ws != std::string::npos) target.resize(ws);
  return target;
}

}  // namespace Halyard::Proc::Bin
