#pragma once
// The system's exception objects: one class, many kinds.
//
// A kind is a path relative to Halyard::Exception ("Services::Down"); every
// kind has a parent in one table (Exception/Kinds.cpp) and a message
// template whose {name} placeholders are filled from the parameters.
// `isa` walks the ancestry, so isa("Halyard::Exception::Services") is true
// for every service failure and isa("Halyard::Exception") for all of them.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace Halyard {

class Exception : public std::exception {
 public:
  /// Ordered name/value parameters. Values are JSON so that lists, numbers
  /// and records (the untrusted exception's metadata) travel unchanged.
  using Params = std::vector<std::pair<std::string, nlohmann::json>>;

  /// New exception of `kind` (relative name, "Services::Down"); its message is
  /// the kind's template filled from `params`. An unknown kind throws a
  /// ProgrammingError exception instead.
  static Exception create(std::string_view kind, Params params = {});
  /// Same, with a finished message text instead of the template.
  static Exception create_raw(std::string_view kind, std::string text);

  /// Message of any error value: an Exception's message, or what() of a
  /// plain std::exception.
  static std::string get_string(const std::exception& e);
  static std::string get_string(const std::exception_ptr& e);

  /// While a suppressor is alive, exceptions made in this process carry no
  /// call stack. Guards nest.
  class StackTraceSuppressor {
   public:
    StackTraceSuppressor();
    ~StackTraceSuppressor();
    StackTraceSuppressor(const StackTraceSuppressor&) = delete;
    StackTraceSuppressor& operator=(const StackTraceSuppressor&) = delete;
  };
  [[nodiscard]] static std::unique_ptr<StackTraceSuppressor> get_stack_trace_suppressor();

  /// True when this exception's kind is `full_kind` or derives from it.
  /// Accepts full names ("Halyard::Exception::Services::Down") and relative
  /// ones ("Services::Down").
  bool isa(std::string_view full_kind) const;
  /// Relative kind ("Services::Down").
  const std::string& kind() const { return kind_; }
  /// Full kind name ("Halyard::Exception::Services::Down").
  std::string full_kind() const;

  std::optional<nlohmann::json> get(std::string_view name) const;
  /// A parameter as text: strings unquoted, anything else as JSON; empty when absent.
  std::string get_text(std::string_view name) const;
  const Params& params() const { return params_; }

  const std::string& get_string() const { return message_; }
  /// Message followed by the identifier.
  std::string to_string() const;
  std::string to_string_no_id() const { return message_; }
  /// The message in the user's language (only English is shipped).
  std::string to_locale_string() const { return message_; }
  /// Message followed by the call stack captured when the object was made.
  std::string longmess() const;
  const std::string& id() const { return id_; }
  const std::vector<std::string>& stack() const { return stack_; }

  const char* what() const noexcept override { return what_.c_str(); }

  /// True when `kind` is in the table.
  static bool kind_exists(std::string_view kind);
  /// Parent of a kind ("" for the root); nullopt for unknown kinds.
  static std::optional<std::string> parent_of(std::string_view kind);

 private:
  Exception(std::string kind, Params params, std::string message);
  std::string kind_;
  Params params_;
  std::string message_;
  std::string id_;
  std::string what_;
  std::vector<std::string> stack_;
};

/// Current call stack as readable lines, skipping `skip` innermost frames.
std::vector<std::string> capture_stack(int skip = 0);

/// Text for an OS error number ("No such file or directory").
std::string errno_text(int err);

}  // namespace Halyard
