#pragma once
// The command runner with output turned into callbacks: every line to a
// logger, or appended to caller-owned texts, and a fixed set of variables
// passed to the child.

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "Halyard/IOCallbackWriteLine.hpp"
#include "Halyard/Logger.hpp"
#include "Halyard/SafeRun/Object.hpp"

namespace Halyard::SafeRun {

struct ExtraOptions : Options {
  /// Every line of stdout and of stderr goes to logger->info, in arrival
  /// order per stream.
  Logger* logger = nullptr;
  /// Both streams' lines are appended here (unless the per-stream ones are given).
  std::string* buffer = nullptr;
  /// That stream's lines, each with its line end, appended as they arrive.
  std::string* stdout_buffer = nullptr;
  std::string* stderr_buffer = nullptr;
  /// Variables set in the child after the environment was reduced: names
  /// (values taken from this process now, empty when unset) or name/value pairs.
  std::variant<std::monostate, std::string, std::vector<std::string>, std::map<std::string, std::string>> envs;
  /// Refused: the reduced environment is extended through `envs` only.
  std::optional<std::map<std::string, std::string>> env;
};

class Extra : public Object {
 public:
  explicit Extra(ExtraOptions options);

 private:
  struct Sinks;
  Extra(ExtraOptions& options, std::unique_ptr<Sinks> sinks);
  static Options prepare(ExtraOptions& o, Sinks& sinks);
};

}  // namespace Halyard::SafeRun
