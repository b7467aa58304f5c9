#include "Halyard/Server/Utils.hpp"

#include <unistd.h>

#include <optional>
#include <string>

#include "Halyard/PsParser/ProcFiles.hpp"

namespace Halyard::Server::Utils {
namespace {

struct StatFields {
  std::string comm;
  pid_t ppid = 0;
};

// "PID (COMM) STATE PPID ...": COMM may itself hold ") (", so it ends at the
// last closing parenthesis.
std::optional<StatFields> read_stat(pid_t pid) {
  std::string text;
  if (!PsParser::ProcFiles::read_path(PROC_ROOT + "/" + std::to_string(pid) + "/stat", text)) return std::nullopt;
  PsParser::ProcFiles::Stat st;
  if (text.find('(') == std::string::npos || !PsParser::ProcFiles::parse_stat(text, st)) return std::nullopt;
  auto parsed = PsParser::ProcFiles::to_pid(st.field(PsParser::ProcFiles::PROC_STAT_PPID));
  if (!parsed) return std::nullopt;
  return StatFields{std::string(st.short_name), *parsed};
}

}  // namespace

bool has_ancestor_named(pid_t pid, std::string_view name) {
  auto self = read_stat(pid);
  if (!self) return false;
  pid_t current = self->ppid;
  // The chain is short; the bound only guards against a corrupt (cyclic) tree.
  for (int hops = 0; current > 0 && hops < 4096; ++hops) {
    auto f = read_stat(current);
    if (!f) return false;
    if (f->comm == name) return true;
    if (current == 1) return false;
    current = f->ppid;
  }
  return false;
}

bool is_subprocess_of_hysrvd() { return has_ancestor_named(::getpid(), WEB_DAEMON_NAME); }

}  // namespace Halyard::Server::Utils
