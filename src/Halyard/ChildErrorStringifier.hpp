#pragma once
// Reading a classic wait status: exit code, signal, core dump, a sentence
// describing how a program ended, and the matching exception.
//
// Status encoding: exit code * 256, plus the terminating signal number in the
// low 7 bits, plus 128 when a core was dumped. A negative status means that
// the program never started.

#include <optional>
#include <string>
#include <vector>

#include "Halyard/Exception.hpp"

namespace Halyard {

class ChildErrorStringifier {
 public:
  explicit ChildErrorStringifier(int child_error, std::optional<std::string> program_name = std::nullopt)
      : _CHILD_ERROR(child_error), _PROGRAM_NAME(std::move(program_name)) {}
  virtual ~ChildErrorStringifier() = default;

  int CHILD_ERROR() const { return _CHILD_ERROR; }
  /// Exit code (status >> 8); nothing when the status is 0.
  std::optional<int> error_code() const;
  /// Signal number (low 7 bits); nothing when the status is 0.
  std::optional<int> signal_code() const;
  /// Conventional name of signal_code ("KILL", "SEGV"); empty when none.
  std::string signal_name() const;
  /// 1 when a core was dumped.
  int dumped_core() const { return _CHILD_ERROR > 0 && (_CHILD_ERROR & 128) ? 1 : 0; }
  const std::optional<std::string>& program() const { return _PROGRAM_NAME; }

  /// One sentence saying how the program ended; nothing for status 0.
  std::optional<std::string> autopsy() const;
  /// ProcessFailed::Signal when a signal ended the program, else
  /// ProcessFailed::Error for a non-zero exit code, else nothing.
  virtual std::optional<Exception> to_exception() const;
  /// Throws to_exception() when there is one.
  const ChildErrorStringifier& die_if_error() const;

 protected:
  /// How phrases name the program, e.g. "\"/bin/false\"". Empty: unnamed.
  virtual std::string _program_description() const;
  /// Phrases appended to the autopsy after the base ones.
  virtual std::vector<std::string> _additional_phrases() const { return {}; }
  /// Parameters appended to the exceptions of to_exception.
  virtual Exception::Params _exception_extra_params() const { return {}; }

  int _CHILD_ERROR;
  std::optional<std::string> _PROGRAM_NAME;
};

}  // namespace Halyard
