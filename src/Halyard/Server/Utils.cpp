#include "Halyard/Server/Utils.hpp"

#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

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
  std::ifstream in(PROC_ROOT + "/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatFields f;
  f.comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  std::string state, ppid;
  if (!(rest >> state >> ppid)) return std::nullopt;
  auto parsed = PsParser::ProcFiles::to_pid(ppid);
  if (!parsed) return std::nullopt;
  f.ppid = *parsed;
  return f;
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
