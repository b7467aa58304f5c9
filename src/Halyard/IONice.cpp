/*
 * Runs the ionice program on this process's PID and reduces its exit status to 1 or 0. A missing
 * or non-executable program, or invalid arguments, give nothing.
 */
#include "Halyard/IONice.hpp"

#include <unistd.h>

#include "Halyard/Binaries.hpp"
#include "Halyard/Debug.hpp"
#include "Halyard/Global.hpp"
#include "Halyard/SafeRun/Simple.hpp"

namespace Halyard::IONice {
namespace {

std::optional<std::string> tool() {
  std::string path = PROGRAM.empty() ? Binaries::path("ionice") : PROGRAM;
  // The path is resolved on each call, so a later change of PROGRAM takes effect.
  if (::access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

std::optional<int> run(std::vector<std::string> cmd) {
  SafeRun::Simple::saferun(cmd);
  // saferun's output is ignored; success is read from the status it leaves in
  // Global::last_child_status().
  return Global::last_child_status() == 0 ? 1 : 0;
}

std::optional<int> class_number(const std::string& cls) {
  if (cls == "keep") return 0;
  if (cls == "real time") return 1;
  if (cls == "best-effort") return 2;
  if (cls == "idle") return 3;
  // A single digit from 0 to 3 is taken as the class number itself, so 2 and "best-effort" are the
  // same.
  if (cls.size() == 1 && cls[0] >= '0' && cls[0] <= '3') return cls[0] - '0';
  return std::nullopt;
}

}  // namespace

std::optional<int> ionice(const std::string& cls, int class_data) {
  auto number = class_number(cls);
  if (!number || class_data < 0 || class_data > 7) {
    Debug::log_warn("Invalid I/O scheduling class \"" + cls + "\" or class data " + std::to_string(class_data) + ".");
    return std::nullopt;
  }
  auto path = tool();
  if (!path) return std::nullopt;
  std::vector<std::string> cmd{*path};
  // The class is passed only when it is not keep and the process is root; for "best-effort" and 4
  // as root the command is ionice -c 2 -n 4 -p PID.
  if (*number != 0 && ::geteuid() == 0) {
    cmd.push_back("-c");
    cmd.push_back(std::to_string(*number));
  }
  cmd.insert(cmd.end(), {"-n", std::to_string(class_data), "-p", std::to_string(::getpid())});
  return run(cmd);
}

std::optional<int> ionice(int cls, int class_data) { return ionice(std::to_string(cls), class_data); }

std::optional<int> reset() {
  auto path = tool();
  if (!path) return std::nullopt;
  return run({*path, "-c", "0", "-p", std::to_string(::getpid())});
}

std::optional<std::string> get_ionice() {
  auto path = tool();
  if (!path) return std::nullopt;
  auto out = SafeRun::Simple::saferun({*path, "-p", std::to_string(::getpid())});
  // One trailing newline of ionice's report is dropped.
  if (out && !out->empty() && out->back() == '\n') out->pop_back();
  return out;
}

}  // namespace Halyard::IONice
