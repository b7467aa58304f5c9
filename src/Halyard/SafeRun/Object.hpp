#pragma once
// Running one program to completion: no shell, standard streams connected as
// asked, both output pipes drained together under an overall and a per-read
// time limit, the child killed when a limit expires, always reaped. The
// object is the result (captured output, wait status, time-out).
//
// The overall limit is a deadline for the whole run: reading, passing output
// on and the final wait for a child that closed its output but keeps running.
// Captured output is kept, and output for a callback handed on, up to
// CAPTURE_LIMIT bytes per stream; the rest is read and dropped.
//
// By default the child stays in the tool's process group: a kill of the
// whole group (as timeout(1) does) reaches it as it reaches the tool. A limit
// then ends the child alone; what it left running in the background is not
// reached.
//
// With `own_group` the child leads a process group of its own, and the whole
// group ends with the run: at a limit, on TERM or Ctrl-C to the tool (its
// handler ends the group), and once the child itself has ended. The result
// is then the child's own: after it ended its output is read for at most
// AFTER_EXIT_GRACE seconds more (something it left in the background may
// hold the pipe open), and what it left is ended (TERM, KILL after
// SAFEKILL_TIMEOUT). For a program that is a script running the real work
// in a child of its own, which a limit must reach too.
//
// The constructor returns only after the child has ended and been reaped.
// A child that fails, is killed or cannot be executed is a result, not an
// exception; bad options and set-up failures throw.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Halyard/ChildErrorStringifier.hpp"
#include "Halyard/IO/ByteBuffer.hpp"
#include "Halyard/ReadMultipleFH.hpp"
#include "Halyard/SafeRun/Stream.hpp"

namespace Halyard::SafeRun {

struct Options {
  std::string program;            ///< path or name looked up in PATH; also argument zero
  std::vector<std::string> args;  ///< arguments after argument zero
  Input stdin_;                   ///< default: /dev/null
  std::optional<Stream> stdout_;  ///< default: captured
  std::optional<Stream> stderr_;  ///< default: captured
  std::optional<double> timeout;       ///< overall limit, seconds; 0 = none; default DEFAULT_TIMEOUT
  std::optional<double> read_timeout;  ///< limit for one wait for output; 0 = none
  std::function<void()> before_exec;   ///< runs in the child just before exec; forces the fork path
  std::function<void(pid_t)> after_fork;  ///< runs in the parent once the child exists
  bool keep_env = false;                  ///< pass this process's whole environment
  std::optional<std::string> user;        ///< child's USER; default: the effective user's name
  std::optional<std::string> homedir;     ///< child's HOME; default: the effective user's home
  /// Set in the child after the environment has been reduced.
  std::vector<std::pair<std::string, std::string>> set_env;
  bool own_group = false;  ///< the child leads a process group that ends with the run (above)
};

class Object : public ChildErrorStringifier {
 public:
  static constexpr double DEFAULT_TIMEOUT = 3600;
  static constexpr double DEFAULT_READ_TIMEOUT = 0;
  static constexpr double SAFEKILL_TIMEOUT = 1;
  /// With own_group: how long output is still read after the child ended;
  /// assignable by tests.
  static inline double AFTER_EXIT_GRACE = 1;
  static constexpr size_t INPUT_CHUNK = 131072;
  /// Most bytes kept of one captured stream, or handed to one callback
  /// stream; assignable by tests.
  static inline size_t CAPTURE_LIMIT = ReadMultipleFH::CAPTURE_LIMIT;
  /// Suffix of HOME that gives TMP and TEMP when the parent has no TMP.
  static inline std::string TMP_SUFFIX = "/tmp";

  explicit Object(Options options);
  /// The finished run, thrown as an exception when the child did not succeed.
  static Object new_or_die(Options options);

  Object(Object&&) = default;
  Object& operator=(Object&&) = delete;

  const std::string& program() const { return _program; }
  const std::vector<std::string>& args() const { return _args; }
  /// The child's process id; nothing when none could be started.
  std::optional<pid_t> child_pid() const { return _child_pid; }
  /// Captured output; throws ProgrammingError when that stream was not captured.
  std::string stdout() const { return std::string(stdout_r()); }
  std::string stderr() const { return std::string(stderr_r()); }
  /// The same without a copy; valid as long as the object.
  std::string_view stdout_r() const;
  std::string_view stderr_r() const;
  /// Seconds of the limit that expired; nothing when none did.
  std::optional<double> timed_out() const { return _timed_out_after; }
  /// True when captured or callback output beyond CAPTURE_LIMIT was dropped.
  bool output_dropped() const { return _output_dropped; }

  /// A time-out exception when a limit expired, else the exit or signal
  /// exception with the captured output added; nothing after success.
  std::optional<Exception> to_exception() const override;

 protected:
  std::string _program_description() const override;
  std::vector<std::string> _additional_phrases() const override;
  Exception::Params _exception_extra_params() const override;

 private:
  void run(Options& o);
  std::string command_line() const;

  std::string _program;
  std::vector<std::string> _args;
  std::optional<pid_t> _child_pid;
  std::optional<IO::ByteBuffer> _stdout;
  std::optional<IO::ByteBuffer> _stderr;
  std::optional<double> _timed_out_after;
  bool _output_dropped = false;
};

}  // namespace Halyard::SafeRun
