#include "Halyard/SafeRun/Object.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "Halyard/AccessIds/ReducedPrivs.hpp"
#include "Halyard/Kill/Single.hpp"
#include "Halyard/Logger.hpp"
#include "Halyard/ReadMultipleFH.hpp"
#include "Halyard/SafeRun/Children.hpp"
#include "Halyard/SafeRun/Start.hpp"
#include "Halyard/Sys/Fd.hpp"
#include "Halyard/Sys/Signals.hpp"

namespace Halyard::SafeRun {
namespace {

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

[[noreturn]] void invalid(const std::string& name, const std::string& value) {
  throw Exception::create("InvalidParameter", {{"name", name}, {"value", value}});
}

void check_stream(const char* name, const std::optional<Stream>& s) {
  if (!s) return;
  if (auto* fd = std::get_if<Fd>(&*s)) {
    if (fd->fd < 0 || ::fcntl(fd->fd, F_GETFD) < 0) invalid(name, "descriptor " + std::to_string(fd->fd));
  } else if (!std::get<IO::Callback::Write*>(*s)) {
    invalid(name, "null handle");
  }
}

bool same_handle(const std::optional<Stream>& a, const std::optional<Stream>& b) {
  if (!a || !b) return false;
  auto* x = std::get_if<IO::Callback::Write*>(&*a);
  auto* y = std::get_if<IO::Callback::Write*>(&*b);
  return x && y && *x == *y;
}

void warn_close(Sys::UniqueFd& fd, const char* what) {
  if (int err = fd.reset()) Logger::default_logger().warn(std::string("Failed to close ") + what + ": " + errno_text(err));
}

// The child's input as a sequence of chunks for the reader's feed.
InputCallback input_chunks(Input& in, const std::string& command) {
  if (auto* text = std::get_if<std::string>(&in)) {
    return [t = std::move(*text), done = false]() mutable -> std::optional<std::string> {
      if (done) return std::nullopt;
      done = true;
      return std::move(t);
    };
  }
  if (auto* ref = std::get_if<const std::string*>(&in)) {
    return [ref = *ref, done = false]() mutable -> std::optional<std::string> {
      if (done) return std::nullopt;
      done = true;
      return *ref;
    };
  }
  if (auto* is = std::get_if<std::istream*>(&in)) {
    return [is = *is, command]() -> std::optional<std::string> {
      std::string chunk(Object::INPUT_CHUNK, '\0');
      errno = 0;
      is->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      chunk.resize(static_cast<size_t>(is->gcount()));
      if (is->bad())
        throw Exception::create("IO::ChildInputReadError",
                                {{"length", Object::INPUT_CHUNK},
                                 {"command", command},
                                 {"error", errno ? errno_text(errno) : std::string("stream failure")}});
      if (chunk.empty()) return std::nullopt;
      return chunk;
    };
  }
  return std::get<InputCallback>(in);
}

}  // namespace

Object::Object(Options options) : ChildErrorStringifier(0) {
  run(options);
}

Object Object::new_or_die(Options options) {
  Object run(std::move(options));
  run.die_if_error();
  return run;
}

std::string Object::command_line() const {
  std::string out = _program;
  for (const auto& a : _args) out += " " + a;
  return out;
}

void Object::run(Options& o) {
  // Validation, in this order: program, limits, program path, arguments.
  if (o.program.empty()) throw Exception::create("MissingParameter", {{"name", "program"}});
  const double timeout = o.timeout.value_or(DEFAULT_TIMEOUT);
  const double read_timeout = o.read_timeout.value_or(DEFAULT_READ_TIMEOUT);
  if (!(timeout >= 0)) invalid("timeout", seconds_text(timeout));  // NaN too
  if (!(read_timeout >= 0)) invalid("read_timeout", seconds_text(read_timeout));
  struct stat st {};
  if (o.program.find('/') != std::string::npos && ::stat(o.program.c_str(), &st) != 0)
    throw Exception::create("IO::FileNotFound", {{"path", o.program}});
  // A NUL byte cannot pass through exec: the argument would arrive cut short.
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  bool bad_arg = has_nul(o.program);
  for (const auto& a : o.args) bad_arg = bad_arg || has_nul(a);
  _program = o.program;
  _args = o.args;
  _PROGRAM_NAME = o.program;
  if (bad_arg) invalid("args", command_line());
  check_stream("stdout", o.stdout_);
  check_stream("stderr", o.stderr_);
  if (auto* fd = std::get_if<Fd>(&o.stdin_); fd && (fd->fd < 0 || ::fcntl(fd->fd, F_GETFD) < 0))
    invalid("stdin", "descriptor " + std::to_string(fd->fd));

  // Descriptors for the child. Every one of ours is close-on-exec and above 2.
  Start::Request req;
  Sys::UniqueFd child_in, child_out, child_err;
  Sys::Pipe in_pipe, out_pipe, err_pipe;
  bool feed = false;
  bool empty_input = std::holds_alternative<std::monostate>(o.stdin_) ||
                     (std::holds_alternative<std::string>(o.stdin_) && std::get<std::string>(o.stdin_).empty());
  if (empty_input) {
    child_in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!child_in) throw Exception::create("IO::FileOpenError", {{"path", "/dev/null"}, {"mode", "read"}, {"error", errno_text(errno)}});
  } else if (auto* fd = std::get_if<Fd>(&o.stdin_)) {
    child_in = Sys::dup_above_stdio(fd->fd);
  } else {
    in_pipe = Sys::make_pipe();
    feed = true;
  }
  auto output = [](const std::optional<Stream>& s, Sys::Pipe& pipe, Sys::UniqueFd& child_end) {
    if (s && std::holds_alternative<Fd>(*s)) {
      child_end = Sys::dup_above_stdio(std::get<Fd>(*s).fd);
    } else {
      pipe = Sys::make_pipe();
    }
  };
  output(o.stdout_, out_pipe, child_out);
  const bool merged = same_handle(o.stdout_, o.stderr_);
  if (!merged) output(o.stderr_, err_pipe, child_err);
  req.in = in_pipe.read ? in_pipe.read.get() : child_in.get();
  req.out = out_pipe.write ? out_pipe.write.get() : child_out.get();
  req.err = merged ? req.out : (err_pipe.write ? err_pipe.write.get() : child_err.get());
  req.argv.push_back(o.program);
  req.argv.insert(req.argv.end(), o.args.begin(), o.args.end());
  req.keep_env = o.keep_env;
  req.user = o.user;
  req.homedir = o.homedir;
  req.set_env = o.set_env;
  req.before_exec = o.before_exec;
  req.tmp_suffix = TMP_SUFFIX;
  req.own_group = o.own_group;

  // A SIGCHLD left ignored would make the kernel reap the child behind our back.
  Sys::ScopedSignal chld(SIGCHLD, SIG_DFL);
  const bool direct = !o.before_exec && !AccessIds::ReducedPrivs::active();
  pid_t pid;
  {
    Children::Starting hold;
    if (direct) {
      auto started = Start::spawn(req);
      if (started.pid < 0) {
        // No child exists. Reported like a child that could not execute the
        // program, with the system's error number as exit code (EACCES,
        // ENOEXEC, EAGAIN, ...) and the reason on standard error.
        _CHILD_ERROR = (started.error & 0xff) << 8;
        _stdout.emplace();
        _stderr.emplace(Start::start_failure(o.program, started.error) + "\n");
        return;
      }
      pid = started.pid;
    } else {
      pid = Start::fork_exec(req);
      // The child makes its group itself too; whichever comes first, the
      // group exists before the TERM handler may see the child listed. (A
      // child with reduced privileges gets a session, and so a group, of its
      // own: a second call would make that fail.)
      if (o.own_group && !AccessIds::ReducedPrivs::active()) ::setpgid(pid, pid);
    }
    Children::add(pid, o.own_group);
  }
  _child_pid = pid;
  // One deadline for the whole run: reading, passing output on and the
  // final wait for the child.
  const auto deadline = Children::deadline_in(timeout > 0 ? timeout : Children::MAX_LIMIT);
  auto kill_child = [pid, group = o.own_group] {
    if (group) return Children::end_group(pid, SAFEKILL_TIMEOUT);
    return Children::reaped_by(pid, [pid] { return Kill::Single::kill_and_reap(pid, SAFEKILL_TIMEOUT); });
  };
  // Readable once the child has ended: the end of a group's run is the
  // child's own, not that of whatever holds its output open.
  Sys::UniqueFd child_end;
  if (o.own_group) child_end.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  std::optional<int> status;
  try {
    if (o.after_fork) o.after_fork(pid);
    child_in.reset();
    child_out.reset();
    child_err.reset();
    in_pipe.read.reset();
    out_pipe.write.reset();
    err_pipe.write.reset();

    std::vector<ReadMultipleFH::Source> sources;
    if (out_pipe.read) {
      ReadMultipleFH::Source s{out_pipe.read.get(), std::nullopt};
      if (o.stdout_) s.target = *o.stdout_;
      sources.push_back(s);
    }
    if (err_pipe.read) {
      ReadMultipleFH::Source s{err_pipe.read.get(), std::nullopt};
      if (o.stderr_) s.target = *o.stderr_;
      sources.push_back(s);
    }
    std::optional<ReadMultipleFH::Feed> input;
    std::optional<Sys::ScopedSignal> no_sigpipe;
    if (feed) {
      // A child that stops reading its input must not end the tool.
      no_sigpipe.emplace(SIGPIPE, SIG_IGN);
      input = ReadMultipleFH::Feed{std::move(in_pipe.write), input_chunks(o.stdin_, command_line()), command_line()};
    }
    std::optional<ReadMultipleFH::WriterEnd> writer_end;
    if (child_end) writer_end = ReadMultipleFH::WriterEnd{child_end.get(), AFTER_EXIT_GRACE};
    ReadMultipleFH reader(std::move(sources), timeout, read_timeout, std::move(input), CAPTURE_LIMIT, writer_end);
    no_sigpipe.reset();
    if (!reader.did_finish() && !reader.writer_ended()) {
      _timed_out_after = reader.timed_out() ? reader.timed_out() : timeout;
      status = kill_child();
    } else if (o.own_group) {
      // The child's end, then what it left in its group is ended.
      if (!Children::ended_by(pid, deadline)) _timed_out_after = timeout;
      status = kill_child();
    } else if (timeout > 0) {
      // A child that closed its output but keeps running gets the time left,
      // then is ended as after a reading time-out.
      status = Children::reap_until(pid, deadline);
      if (!status) {
        _timed_out_after = timeout;
        status = kill_child();
      }
    }
    // Callback targets are bounded like captures.
    if (out_pipe.read) {
      _output_dropped = _output_dropped || reader.dropped(out_pipe.read.get());
      if (!o.stdout_) _stdout = reader.take_buffer(out_pipe.read.get());
    }
    if (err_pipe.read) {
      _output_dropped = _output_dropped || reader.dropped(err_pipe.read.get());
      if (!o.stderr_) _stderr = reader.take_buffer(err_pipe.read.get());
    }
    warn_close(out_pipe.read, "the child's output pipe");
    warn_close(err_pipe.read, "the child's error pipe");
  } catch (...) {
    // Never leave the child running or unreaped behind an exception.
    if (!status) kill_child();
    throw;
  }
  _CHILD_ERROR = status ? *status : Children::reap(pid);
}

std::string_view Object::stdout_r() const {
  if (!_stdout)
    throw Exception::create("ProgrammingError", {{"message", "the standard output of \"" + _program + "\" was not captured"}});
  return _stdout->view();
}

std::string_view Object::stderr_r() const {
  if (!_stderr)
    throw Exception::create("ProgrammingError", {{"message", "the standard error of \"" + _program + "\" was not captured"}});
  return _stderr->view();
}

std::string Object::_program_description() const {
  std::string out = "\"" + command_line() + "\"";
  if (_child_pid) out += " (process " + std::to_string(*_child_pid) + ")";
  return out;
}

std::vector<std::string> Object::_additional_phrases() const {
  std::vector<std::string> out;
  if (_timed_out_after) out.push_back("The run timed out after " + seconds_text(*_timed_out_after) + " seconds.");
  if (_output_dropped)
    out.push_back("Output beyond " + std::to_string(CAPTURE_LIMIT) + " bytes per stream was discarded.");
  return out;
}

Exception::Params Object::_exception_extra_params() const {
  return {{"stdout", _stdout ? _stdout->str() : std::string()}, {"stderr", _stderr ? _stderr->str() : std::string()}};
}

std::optional<Exception> Object::to_exception() const {
  if (_timed_out_after) {
    Exception::Params p{{"program", _program}};
    if (_child_pid) p.emplace_back("pid", *_child_pid);
    p.emplace_back("timeout", *_timed_out_after);
    for (auto& e : _exception_extra_params()) p.push_back(std::move(e));
    return Exception::create("ProcessFailed::Timeout", std::move(p));
  }
  return ChildErrorStringifier::to_exception();
}

}  // namespace Halyard::SafeRun
