/*
 * Turns ExtraOptions into plain Options for Object: the logger and buffer fields become line
 * callbacks set as the stdout and stderr targets, and `envs` is appended to set_env as name/value
 * pairs. The private constructor keeps the sinks alive while the base class runs the command, then
 * closes them so a final partial line is still delivered.
 */
#include "Halyard/SafeRun/Extra.hpp"

#include <stdlib.h>

namespace Halyard::SafeRun {

// One line handle per stream, alive for the whole run; closing delivers a
// trailing partial line.
struct Extra::Sinks {
  std::unique_ptr<IOCallbackWriteLine> out, err;
};

namespace {

// No sink when there is nowhere to send lines, so that stream's target in the options is left as
// given.
std::unique_ptr<IOCallbackWriteLine> line_sink(Logger* logger, std::string* buffer) {
  if (!logger && !buffer) return nullptr;
  return std::make_unique<IOCallbackWriteLine>([logger, buffer](const std::string& line) {
    if (line.empty()) return;
    if (logger) logger->info(line);
    if (buffer) buffer->append(line);
  });
}

std::string parent_value(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  return v ? v : "";
}

}  // namespace

Extra::Extra(ExtraOptions options) : Extra(options, std::make_unique<Sinks>()) {}

// Object's constructor runs the whole command, so the sinks must outlive it and are closed only
// afterwards.
Extra::Extra(ExtraOptions& options, std::unique_ptr<Sinks> sinks) : Object(prepare(options, *sinks)) {
  if (sinks->out) sinks->out->close();
  if (sinks->err) sinks->err->close();
}

Options Extra::prepare(ExtraOptions& o, Sinks& sinks) {
  if (o.env)
    throw Exception::create("InvalidArgument",
                            {{"message", "the option \"env\" is not accepted; pass variables with \"envs\""}});
  // A per-stream buffer wins over the shared one; with only `buffer`, both streams append to the
  // same text.
  std::string* out_buffer = o.stdout_buffer ? o.stdout_buffer : o.buffer;
  std::string* err_buffer = o.stderr_buffer ? o.stderr_buffer : o.buffer;
  sinks.out = line_sink(o.logger, out_buffer);
  sinks.err = line_sink(o.logger, err_buffer);
  if (sinks.out) o.stdout_ = sinks.out.get();
  if (sinks.err) o.stderr_ = sinks.err.get();

  // A single name or a list of names takes each value from this process's environment now; a map
  // passes its values as given.
  if (auto* name = std::get_if<std::string>(&o.envs)) {
    o.set_env.emplace_back(*name, parent_value(*name));
  } else if (auto* names = std::get_if<std::vector<std::string>>(&o.envs)) {
    for (const auto& n : *names) o.set_env.emplace_back(n, parent_value(n));
  } else if (auto* map = std::get_if<std::map<std::string, std::string>>(&o.envs)) {
    for (const auto& [n, v] : *map) o.set_env.emplace_back(n, v);
  }
  // Slicing back to Options keeps every change, since prepare writes only Options fields (stdout_,
  // stderr_, set_env).
  return static_cast<Options&>(o);
}

}  // namespace Halyard::SafeRun
