/*
 * Keeps every process-wide value in one function-local State, so each accessor returns a reference
 * into the same object and reset() replaces all of them at once.
 */
#include "Halyard/Global.hpp"

namespace Halyard::Global {
namespace {
struct State {
  std::vector<std::string> argv;
  std::string program_name;
  int last_child_status = 0;
  std::optional<double> debug_epoch;
  std::map<std::string, std::string> journal_marks;
};
State& state() {
  static State s;
  return s;
}
}  // namespace

std::vector<std::string>& argv() { return state().argv; }
std::string& program_name() { return state().program_name; }
int& last_child_status() { return state().last_child_status; }
std::optional<double>& debug_epoch() { return state().debug_epoch; }
std::map<std::string, std::string>& journal_marks() { return state().journal_marks; }

void init(int argc, const char* const* args) {
  // Resetting first keeps a second init from appending to an earlier argument list.
  reset();
  if (argc > 0 && args[0]) state().program_name = args[0];
  for (int i = 1; i < argc; ++i) state().argv.emplace_back(args[i]);
}

void reset() { state() = State{}; }

}  // namespace Halyard::Global
