#include "Halyard/Services/Command.hpp"

#include <array>

#include "Halyard/Regex.hpp"

namespace Halyard::Services::Command {
namespace {

bool has(std::string_view line, std::string_view fragment) { return line.find(fragment) != std::string_view::npos; }

// The product's auxiliary programs: the restart tool's own processes and the
// maintenance scripts and jobs that name services in their arguments.
constexpr std::array<std::string_view, 5> kAuxiliaryPrograms{
    "restartsrv_", "/usr/local/halyard/scripts/", "/usr/local/halyard/bin/halyard_update",
    "/usr/local/halyard/bin/backup", "/usr/local/halyard/bin/servicecheck"};

// Processes that watch or trace a service (and so carry its name or log path).
constexpr std::array<std::string_view, 4> kWatchers{"tail -f ", "tail -F ", "strace -p", "gdb -p"};

struct Patterns {
  Regex tailwatchd{R"(\btailwatchd - [A-Za-z])"};
  Regex dovecot{R"(\bdovecot/(?:anvil|log|pop|config|lmtp|imap|auth)\b)"};
  Regex start_stop_head{R"(^(?:start|stop)\S+)"};
  Regex start_stop_path{R"(/(?:start|stop)\S+)"};
  Regex perl_scripts{R"(perl\s+.*/scripts)"};
  Regex perl_product{R"(perl\s+.*/usr/local/halyard)"};
  Regex spamd{R"(/3rdparty(?:/perl/[0-9]+)?/bin/spamd)"};
};
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

}  // namespace

bool should_ignore_this_command(std::string_view line) {
  const Patterns& p = patterns();
  if (has(line, "tailwatchd - ") && p.tailwatchd.match(line)) return true;
  if (has(line, "dovecot/") && p.dovecot.match(line)) return true;
  if ((has(line, "start") || has(line, "stop")) && (p.start_stop_head.match(line) || p.start_stop_path.match(line)))
    return true;
  for (auto f : kAuxiliaryPrograms)
    if (has(line, f)) return true;
  if (has(line, "perl") && !p.spamd.match(line) && (p.perl_scripts.match(line) || p.perl_product.match(line)))
    return true;
  for (auto f : kWatchers)
    if (has(line, f)) return true;
  return false;
}

}  // namespace Halyard::Services::Command
