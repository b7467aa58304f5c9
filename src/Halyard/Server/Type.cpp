/*
 * Answers the DNS-only question: the process-wide override when set, else whether the marker file
 * can be stat'ed.
 */
#include "Halyard/Server/Type.hpp"

#include <sys/stat.h>

namespace Halyard::Server::Type {

bool is_dnsonly() {
  if (DNSONLY_MODE) return *DNSONLY_MODE;
  struct stat st {};
  return ::stat(DNSONLY_FILE.c_str(), &st) == 0;
}

}  // namespace Halyard::Server::Type
