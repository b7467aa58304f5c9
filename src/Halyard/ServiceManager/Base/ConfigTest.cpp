// The daemon's own configuration test, run before a restart or a reload of
// the running service: a configuration that cannot load must not cost the
// working daemon (stopped, then failing to start).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "Halyard/IO/Callback/Write.hpp"
#include "Halyard/SafeRun/Object.hpp"
#include "Halyard/ServiceManager/Base.hpp"
#include "Halyard/Term/Visible.hpp"

namespace Halyard::ServiceManager {
namespace {

// The test as the user would type it, for the message: an argument with
// blanks or quotes in single quotes. Shown, never run by a shell.
std::string shown_command(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    std::string word = Term::visible_line(a);
    if (word.empty() || word.find_first_of(" \t'\"\\;$&|<>()*?`") != std::string::npos) {
      std::string quoted = "'";
      for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      word = quoted + "'";
    }
    out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

// At most this many lines of the test's output go into the message.
constexpr size_t kShownLines = 40;

// What the test said, one indented line per line of its output, its control
// characters made visible; empty lines left out.
std::string shown_output(std::string_view text, bool cut) {
  std::string out;
  size_t lines = 0, more = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    if (lines == kShownLines) {
      ++more;
      continue;
    }
    out += "\n  " + Term::visible_line(line);
    ++lines;
  }
  if (more > 0) out += "\n  (" + std::to_string(more) + " more lines)";
  if (cut) out += "\n  (the rest of its output is left out)";
  return out;
}

std::string seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

}  // namespace

void Base::test_config(const std::string& action) {
  const auto& test = config_test();
  if (!test || test->empty()) return;
  if (skip_config_test()) {
    debug("The configuration test of", service(), "is skipped (--skip-config-test).");
    return;
  }
  const std::string& program = test->front();
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      debug("The configuration test of", service(), "is skipped: its program", program, "is not installed.");
    } else {
      warn("The configuration test of \"" + service() + "\" is skipped: the system failed to examine \"" +
           Term::visible_line(program) + "\": " + errno_text(err));
    }
    return;
  }

  const std::string command = shown_command(*test);
  debug("Testing the configuration of", service(), "with", command);
  std::string said;
  bool cut = false;
  IO::Callback::Write sink([&](std::string_view data) {
    const size_t room = CONFIG_TEST_OUTPUT_LIMIT > said.size() ? CONFIG_TEST_OUTPUT_LIMIT - said.size() : 0;
    if (data.size() > room) cut = true;
    said.append(data.substr(0, room));
  });
  SafeRun::Options o;
  o.program = program;
  o.args.assign(test->begin() + 1, test->end());
  // Both streams through one pipe: the test's words in the order it said them.
  o.stdout_ = SafeRun::Stream(&sink);
  o.stderr_ = SafeRun::Stream(&sink);
  o.timeout = CONFIG_TEST_TIMEOUT;
  SafeRun::Object run(std::move(o));

  if (!run.child_pid()) {
    // Not a verdict on the configuration: the action goes ahead as it would
    // for a service without a test.
    std::string why(run.stderr_r());
    while (!why.empty() && why.back() == '\n') why.pop_back();
    warn("The configuration test of \"" + service() + "\" could not be run, so the " + action +
         " goes ahead without it: " + Term::visible_line(why));
    return;
  }
  std::string outcome;
  if (run.timed_out()) {
    outcome = "did not finish within " + seconds(*run.timed_out()) + " seconds";
  } else if (run.CHILD_ERROR() == 0) {
    debug("The configuration test of", service(), "passed.");
    return;
  } else if (auto sig = run.signal_code(); sig && *sig != 0) {
    outcome = "was ended by signal " + std::to_string(*sig) +
              (run.signal_name().empty() ? "" : " (SIG" + run.signal_name() + ")");
  } else {
    outcome = "exited with status " + std::to_string(run.error_code().value_or(0));
  }
  const std::string shown = shown_output(said, cut);
  outcome += shown.empty() ? "." : " and said:" + shown;
  auto params = service_params();
  params.emplace_back("command", "\"" + command + "\"");
  params.emplace_back("outcome", outcome);
  params.emplace_back("action", action);
  throw Exception::create("Services::ConfigInvalid", std::move(params));
}

}  // namespace Halyard::ServiceManager
