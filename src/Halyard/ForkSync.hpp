#pragma once
// Running a piece of the tool's own code in a child, waiting for it, and
// getting its return values or its failure back through a pipe.
//
// The child's report is JSON written in one go after the callback has
// finished; the parent reads to end of file before it waits, so a large
// report cannot block the child. The parent never throws because of the
// child: failures, undecodable reports and bad exit codes are all recorded.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Halyard/ChildErrorStringifier.hpp"

namespace Halyard {

class ForkSync : public ChildErrorStringifier {
 public:
  /// Runs in the child; its value is the list of return values (a value
  /// that is not an array is taken as a one-element list).
  using Callback = std::function<nlohmann::json()>;
  /// Runs in the parent after the fork, with the child's process id.
  using ParentCallback = std::function<void(pid_t)>;

  explicit ForkSync(const Callback& callback) : ForkSync(nullptr, callback, false) {}
  static ForkSync new_with_parent_callback(const ParentCallback& parent, const Callback& callback) {
    return ForkSync(parent, callback, false);
  }
  /// Failures in the child are not reported on its standard error.
  static ForkSync new_quiet(const Callback& callback) { return ForkSync(nullptr, callback, true); }

  /// The return list; nothing when the callback failed or the report was lost.
  const std::optional<nlohmann::json>& get_return() const { return _return; }
  /// The failure as text (an exception's message), or a thrown JSON map/list.
  const std::optional<nlohmann::json>& exception() const { return _exception; }
  /// Full text with stack information; nothing for thrown maps and lists.
  const std::optional<std::string>& full_exception_text() const { return _full_exception_text; }
  /// The child's Halyard::Exception rebuilt as an UntrustedException (kind
  /// "UntrustedException", parameters class, string, longmess, metadata).
  const std::optional<Exception>& structured_exception() const { return _structured_exception; }
  /// A thrown JSON map or list, as it was.
  const std::optional<nlohmann::json>& structured_data() const { return _structured_data; }
  const std::optional<std::string>& retrieve_error() const { return _retrieve_err; }
  pid_t pid() const { return _pid; }
  /// 1 when the status is non-zero, or there was a failure or a retrieval error.
  int had_error() const;

  /// Runs the callback in a child; sets the last child status; answers the
  /// return list, or nothing after any kind of failure.
  static std::optional<nlohmann::json> do_in_child(const Callback& callback);
  /// As do_in_child, answering the last element of the list.
  static std::optional<nlohmann::json> do_in_child_single(const Callback& callback);

  /// What the parent makes of `data` as the child's report, without a child
  /// (tests).
  static ForkSync _from_report(const std::string& data);

 private:
  ForkSync(const ParentCallback& parent, const Callback& callback, bool quiet);
  ForkSync() : ChildErrorStringifier(0) {}
  /// Reads the child's report; a report that cannot be read sets _retrieve_err.
  void decode_report(const std::string& data);

  pid_t _pid = -1;
  std::optional<std::string> _retrieve_err;
  std::optional<nlohmann::json> _return;
  std::optional<nlohmann::json> _exception;
  std::optional<std::string> _full_exception_text;
  std::optional<Exception> _structured_exception;
  std::optional<nlohmann::json> _structured_data;
};

}  // namespace Halyard
