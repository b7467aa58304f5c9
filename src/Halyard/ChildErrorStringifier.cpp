/*
 * Turns a wait status into an exit code, a signal, a one-sentence description and an exception.
 * Subclasses change how the program is named and add phrases and exception parameters through the
 * protected hooks, which autopsy and to_exception consult.
 */
#include "Halyard/ChildErrorStringifier.hpp"

#include <string.h>

namespace Halyard {

std::optional<int> ChildErrorStringifier::error_code() const {
  if (_CHILD_ERROR == 0) return std::nullopt;
  // A negative status (not started) reports exit code -1, so the Error case of to_exception always
  // has a code.
  if (_CHILD_ERROR < 0) return -1;
  return _CHILD_ERROR >> 8;
}

std::optional<int> ChildErrorStringifier::signal_code() const {
  if (_CHILD_ERROR == 0) return std::nullopt;
  if (_CHILD_ERROR < 0) return 0;
  return _CHILD_ERROR & 127;
}

std::string ChildErrorStringifier::signal_name() const {
  auto sig = signal_code();
  if (!sig || *sig == 0) return "";
  const char* name = ::sigabbrev_np(*sig);
  // sigabbrev_np gives the name without the SIG prefix (e.g. "KILL"); an unknown number falls back
  // to "SIG" plus the number, e.g. "SIG99".
  return name ? name : "SIG" + std::to_string(*sig);
}

std::string ChildErrorStringifier::_program_description() const {
  return _PROGRAM_NAME ? "\"" + *_PROGRAM_NAME + "\"" : "";
}

std::optional<std::string> ChildErrorStringifier::autopsy() const {
  if (_CHILD_ERROR == 0) return std::nullopt;
  std::string who = _program_description();
  std::string subject = who.empty() ? "The process" : who;
  std::vector<std::string> phrases;
  if (_CHILD_ERROR < 0) {
    phrases.push_back(subject + " could not be started.");
  } else if (int code = _CHILD_ERROR >> 8; code != 0) {
    phrases.push_back(subject + " exited with code " + std::to_string(code) + ".");
  } else {
    phrases.push_back(subject + " was ended by the signal " + signal_name() + " (" +
                      std::to_string(_CHILD_ERROR & 127) + ").");
  }
  if (dumped_core()) phrases.push_back("It dumped core.");
  for (auto& p : _additional_phrases()) phrases.push_back(std::move(p));
  std::string out;
  for (const auto& p : phrases) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

std::optional<Exception> ChildErrorStringifier::to_exception() const {
  if (_CHILD_ERROR == 0) return std::nullopt;
  std::string program = _PROGRAM_NAME.value_or("");
  Exception::Params params;
  std::string kind;
  // A positive status with signal bits set means a signal: status 9 gives Signal with signal_code
  // 9. Everything else is a non-zero exit or a program that never started.
  if (_CHILD_ERROR > 0 && (_CHILD_ERROR & 127) != 0) {
    kind = "ProcessFailed::Signal";
    params = {{"program", program}, {"signal_code", _CHILD_ERROR & 127}};
  } else {
    kind = "ProcessFailed::Error";
    params = {{"program", program}, {"error_code", *error_code()}};
  }
  for (auto& p : _exception_extra_params()) params.push_back(std::move(p));
  return Exception::create(kind, std::move(params));
}

const ChildErrorStringifier& ChildErrorStringifier::die_if_error() const {
  if (auto e = to_exception()) throw *e;
  return *this;
}

}  // namespace Halyard
