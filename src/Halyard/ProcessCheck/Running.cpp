/*
 * Checks that one process, named by a PID given as text, runs the expected program under the
 * expected owner. The constructor validates the pattern before building the PID object, resolves
 * the user to a uid and stores the ignore flag. check_all then joins the process's command-line
 * words, matches the pattern against that line, optionally consults the services ignore list and
 * compares owners. It stops at the first failed check with its own exception, and stack traces
 * stay suppressed for the whole call.
 */
#include "Halyard/ProcessCheck/Running.hpp"

#include "Halyard/Exception.hpp"
#include "Halyard/PwUtils.hpp"
#include "Halyard/Services/Command.hpp"

namespace Halyard::ProcessCheck {
namespace {

// Validated before the PID object is made, so that a bad pattern is reported
// as such even for a process that has gone.
const Running::Args& validated(const Running::Args& a) {
  if (const auto* text = std::get_if<std::string>(&a.pattern)) {
    if (text->empty()) throw Exception::create("MissingParameter", {{"name", "pattern"}});
  } else if (!std::get<std::shared_ptr<const Regex>>(a.pattern)) {
    throw Exception::create("InvalidParameter", {{"name", "pattern"}, {"value", "(none)"}});
  }
  return a;
}

}  // namespace

Running::Running(const Args& args) : _pid(validated(args).pid), _pattern(args.pattern) {
  auto uid = PwUtils::normalize_to_uid(args.user);
  if (!uid) throw Exception::create("InvalidParameter", {{"name", "user"}, {"value", args.user}});
  _uid = *uid;
  _use_services_ignore = args.use_services_ignore ? 1 : 0;
}

bool Running::check_all() {
  auto quiet = Exception::get_stack_trace_suppressor();
  std::string line;
  // An empty word at the start adds no blank, because the separator is written only after the line
  // has text.
  for (const auto& w : _pid.cmdline()) {
    if (!line.empty()) line += ' ';
    line += w;
  }
  std::string pattern_text;
  bool matched;
  if (const auto* text = std::get_if<std::string>(&_pattern)) {
    pattern_text = *text;
    // Quoting makes the text literal and the match is unanchored, so "nginx" matches the line
    // "/usr/sbin/nginx -g daemon off;" and "NGINX" does too.
    matched = Regex(Regex::quote(*text), Regex::CASELESS).match(line);
  } else {
    const auto& re = std::get<std::shared_ptr<const Regex>>(_pattern);
    pattern_text = re->pattern();
    matched = re->match(line);
  }
  if (!matched)
    throw Exception::create("Process::PatternMismatch",
                            {{"pid", _pid.pid()}, {"pattern", pattern_text}, {"cmdline", line}});
  if (_use_services_ignore && Services::Command::should_ignore_this_command(line))
    throw Exception::create("Process::IgnoredCommand", {{"pid", _pid.pid()}, {"cmdline", line}});
  if (std::to_string(_pid.uid()) != std::to_string(_uid))
    throw Exception::create("Process::OwnerMismatch", {{"pid", _pid.pid()},
                                                       {"expected_uid", std::to_string(_uid)},
                                                       {"actual_uid", std::to_string(_pid.uid())}});
  return true;
}

}  // namespace Halyard::ProcessCheck
