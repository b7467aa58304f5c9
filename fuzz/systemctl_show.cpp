// `systemctl show` answers: the property map and the MainPID answer.
#include <cstdint>

#include "Halyard/RestartSrv/Systemd.hpp"
#include "check.hpp"

using namespace Halyard::RestartSrv::Systemd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  // Each input is parsed twice, once per cut flag; both passes demand non-empty property-name keys
  // and one-line values, and only the cut pass also forbids '=' inside a value.
  for (bool cut : {false, true}) {
    for (const auto& [key, value] : parse_show(in, cut)) {
      fuzz::require(!key.empty() && !value.empty(), "empty key or value", key);
      for (unsigned char c : key) fuzz::require(std::isalnum(c) || c == '_', "key is not a property name", key);
      fuzz::require(value.find('\n') == std::string::npos, "value spans lines", value);
      if (cut) fuzz::require(value.find('=') == std::string::npos, "summary value holds '='", value);
    }
  }
  if (auto pid = parse_main_pid(in)) {
    fuzz::require_pid(*pid, "MainPID out of range");
    // Only the one line "MainPID=digits" is an answer.
    std::string_view v(in);
    fuzz::require(v.starts_with("MainPID="), "MainPID from another line", in);
    // Eight is the length of "MainPID="; one trailing newline is dropped, so "MainPID=42\n" leaves
    // "42", which must be all digits and equal the parsed PID.
    v.remove_prefix(8);
    if (v.ends_with('\n')) v.remove_suffix(1);
    fuzz::require(fuzz::all_digits(v) && std::stoll(std::string(v)) == *pid, "MainPID is not the line's number", in);
  }
  return 0;
}
