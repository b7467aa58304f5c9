/*
 * Recognises only the alternate-port mail service; canonicalize_service returns nothing for every
 * other name. When with_state is nonzero, it reads the ports file to fill in enabled: 1 when any
 * word in it is a valid port, 0 when no word is or the file is missing, and nothing when the file
 * cannot be read.
 */
#include "Halyard/Services/List.hpp"

#include <sstream>

#include "Halyard/FileUtils/Read.hpp"

namespace Halyard::Services::List {
namespace {

bool is_port(const std::string& text) {
  // More than five digits can never be at most 65535, and the cap also keeps value from
  // overflowing. "65536" passes this check but is rejected below, as is "0".
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

std::optional<int> altport_state() {
  // Passes 1 << 16 = 65536 bytes to the reader as its size limit.
  auto r = FileUtils::read_regular_file(EXIM_ALTPORT_FILE, 1 << 16);
  if (r.status == FileUtils::ReadResult::Missing) return 0;
  if (r.status != FileUtils::ReadResult::Ok) return std::nullopt;
  // Ports are separated by blanks, line ends or commas ("26,2525").
  std::string text = r.content;
  for (auto& c : text)
    if (c == ',') c = ' ';
  std::istringstream in(text);
  std::string word;
  // "26,2525" becomes "26 2525", whose first word is a valid port, so the result is 1; "abc 0"
  // gives 0.
  while (in >> word)
    if (is_port(word)) return 1;
  return 0;
}

}  // namespace

std::optional<Record> canonicalize_service(std::string_view service, int with_state,
                                           const std::vector<std::string>& /*extra*/) {
  if (service != EXIM_ALTPORT_SERVICE) return std::nullopt;
  Record rec{std::string(service), std::nullopt};
  // When with_state is 0, enabled is left empty.
  if (with_state) rec.enabled = altport_state();
  return rec;
}

}  // namespace Halyard::Services::List
