// `systemctl status` reports: the control group's PIDs, and the active state
// with the main process's exit code and signal.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// The numbers that stand right after the tree drawing at the start of a line
// (`|-`, `` `- ``, `├─`, `└─`, after any `| `/`│ ` columns), followed by
// blanks and a command: the only places a control-group PID can come from (a
// sub-group may be named by digits alone).
std::vector<std::string> entry_numbers(const std::vector<std::string>& report) {
  std::vector<std::string> out;
  for (const auto& line : report) {
    std::string_view l = line;
    auto skip_blanks = [&] {
      while (!l.empty() && (l[0] == ' ' || l[0] == '\t')) l.remove_prefix(1);
    };
    auto take = [&](std::string_view p) {
      if (!l.starts_with(p)) return false;
      l.remove_prefix(p.size());
      return true;
    };
    skip_blanks();
    for (;;) {
      std::string_view before = l;
      if (!take("|") && !take("\u2502")) break;
      if (l.empty() || (l[0] != ' ' && l[0] != '\t')) {
        l = before;
        break;
      }
      skip_blanks();
    }
    if (!take("|-") && !take("`-") && !take("\u251c\u2500") && !take("\u2514\u2500")) continue;
    size_t n = 0;
    while (n < l.size() && l[n] >= '0' && l[n] <= '9') ++n;
    size_t m = n;
    while (m < l.size() && (l[m] == ' ' || l[m] == '\t')) ++m;
    if (n == 0 || m == n || m == l.size()) continue;
    std::string digits(l.substr(0, n));
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    out.push_back(digits);
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto report = split_lines({reinterpret_cast<const char*>(data), size});
  for (const auto& line : report) fuzz::require(line.find('\n') == std::string::npos, "line holds a newline", line);

  // Every PID found is one of those entry numbers, in the report's order.
  const auto numbers = entry_numbers(report);
  size_t next = 0;
  for (pid_t pid : parse_status_pids(report)) {
    fuzz::require_pid(pid, "control-group PID out of range");
    const std::string text = std::to_string(pid);
    while (next < numbers.size() && numbers[next] != text) ++next;
    fuzz::require(next < numbers.size(), "PID not at the start of a control-group entry", text);
    ++next;
  }

  const auto [active, code, signal] = parse_code_and_signal(report);
  require_word(active, "active state is not one word", false);
  require_word(code, "exit code is not one word");
  require_word(signal, "signal is not one word");
  return 0;
}
