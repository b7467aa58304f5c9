// The daemon's own configuration test, run before a restart or a reload of
// the running service: a configuration that cannot load must not cost the
// working daemon (stopped, then failing to start).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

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

std::string in_quotes(const std::string& path) { return "\"" + Term::visible_line(path) + "\""; }

// Why the test's program cannot be run, naming it; nothing when it looks
// runnable (starting it may still fail, and says why then).
std::optional<std::string> unusable(const std::string& program) {
  struct stat st {};
  if (::lstat(program.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return "its program " + in_quotes(program) + " does not exist";
    return "the system failed to examine its program " + in_quotes(program) + ": " + errno_text(err);
  }
  if (S_ISLNK(st.st_mode) && ::stat(program.c_str(), &st) != 0) {
    const int err = errno;
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(program.c_str(), target.data(), target.size());
    target.resize(n > 0 ? static_cast<size_t>(n) : 0);
    const std::string to = target.empty() ? "" : " to " + in_quotes(target);
    if (err == ENOENT || err == ENOTDIR)
      return "its program " + in_quotes(program) + " is a symbolic link" + to + ", which leads to nothing";
    return "the system failed to follow its program " + in_quotes(program) + ", a symbolic link" + to + ": " +
           errno_text(err);
  }
  if (S_ISDIR(st.st_mode)) return "its program " + in_quotes(program) + " is a directory";
  if (!S_ISREG(st.st_mode)) return "its program " + in_quotes(program) + " is not a regular file";
  if ((st.st_mode & 0111) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "its program " + in_quotes(program) + " is not executable (mode " + mode + ")";
  }
  return std::nullopt;
}

// Whether the file starts with "#!": a missing interpreter makes its start
// fail as if the file itself were missing.
bool is_script(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  char head[2] = {};
  const bool script = ::read(fd, head, 2) == 2 && head[0] == '#' && head[1] == '!';
  ::close(fd);
  return script;
}

}  // namespace

void Base::test_config(const std::string& action) {
  const auto& tests = config_test();
  if (!tests || tests->empty()) return;
  if (skip_config_test()) {
    debug("The configuration test of", service(), "is skipped (--skip-config-test).");
    return;
  }
  for (const auto& test : *tests)
    if (!test.empty()) run_config_test(test, action);
}

void Base::run_config_test(const std::vector<std::string>& test, const std::string& action) {
  const std::string& program = test.front();
  const std::string command = shown_command(test);
  auto fail = [&](const char* kind, const char* key, const std::string& text) {
    auto params = service_params();
    params.emplace_back("command", "\"" + command + "\"");
    params.emplace_back(key, text);
    params.emplace_back("action", action);
    throw Exception::create(kind, std::move(params));
  };
  // A test the definition asks for is never left out silently: the running
  // daemon stays as it is, and the administrator decides.
  if (auto why = unusable(program)) fail("Services::ConfigTestUnavailable", "reason", *why);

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
  o.args.assign(test.begin() + 1, test.end());
  // Both streams through one pipe: the test's words in the order it said them.
  o.stdout_ = SafeRun::Stream(&sink);
  o.stderr_ = SafeRun::Stream(&sink);
  o.timeout = CONFIG_TEST_TIMEOUT;
  // A test is often a script running the daemon's own check in a child (the
  // daemon's control script): the limit, the tool's end and the test's own
  // end reach that child too, and a background child holding the output
  // open cannot delay the verdict.
  o.own_group = true;
  std::optional<SafeRun::Object> run;
  try {
    run.emplace(std::move(o));
  } catch (const Exception& e) {
    fail("Services::ConfigTestUnavailable", "reason", "the system failed to run it: " + e.to_string_no_id());
  }
  if (!run->child_pid()) {
    const int err = run->error_code().value_or(0);
    fail("Services::ConfigTestUnavailable", "reason",
         "the system could not start its program " + in_quotes(program) + ": " + errno_text(err) +
             (err == ENOENT && is_script(program) ? " (the interpreter named on its first line)" : ""));
  }
  const std::string shown = shown_output(said, cut);
  const std::string and_said = shown.empty() ? "." : " and said:" + shown;
  if (run->timed_out()) {
    fail("Services::ConfigTestUnfinished", "outcome",
         "did not finish within " + seconds(*run->timed_out()) + " seconds" + and_said);
  }
  if (auto sig = run->signal_code(); sig && *sig != 0) {
    fail("Services::ConfigTestUnfinished", "outcome",
         "was killed by signal " + std::to_string(*sig) +
             (run->signal_name().empty() ? "" : " (SIG" + run->signal_name() + ")") + and_said);
  }
  if (run->CHILD_ERROR() == 0) {
    debug("The configuration test", command, "of", service(), "passed.");
    return;
  }
  fail("Services::ConfigInvalid", "outcome",
       "exited with status " + std::to_string(run->error_code().value_or(0)) + and_said);
}

}  // namespace Halyard::ServiceManager
