// `systemctl status` reports: the control group's PIDs, and the active state
// with the main process's exit code and signal.
#include <cstdint>

#include "Halyard/RestartSrv/Systemd.hpp"
#include "check.hpp"

using namespace Halyard::RestartSrv::Systemd;

namespace {
// One word of the report's line: no space, no line break (and for the fields
// of the main process's parenthesis, no comma either).
void require_word(const std::optional<std::string>& w, const char* what, bool comma_ends = true) {
  if (!w) return;
  fuzz::require(!w->empty(), what, *w);
  for (char c : *w) {
    fuzz::require(c != ' ' && c != '\n', what, *w);
    if (comma_ends) fuzz::require(c != ',', what, *w);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto report = split_lines({reinterpret_cast<const char*>(data), size});
  for (const auto& line : report) fuzz::require(line.find('\n') == std::string::npos, "line holds a newline", line);

  for (pid_t pid : parse_status_pids(report)) fuzz::require_pid(pid, "control-group PID out of range");

  const auto [active, code, signal] = parse_code_and_signal(report);
  require_word(active, "active state is not one word", false);
  require_word(code, "exit code is not one word");
  require_word(signal, "signal is not one word");
  return 0;
}
