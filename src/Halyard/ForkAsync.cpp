#include "Halyard/ForkAsync.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "Halyard/Exception.hpp"
#include "Halyard/Global.hpp"
#include "Halyard/Logger.hpp"
#include "Halyard/Sys/UserOutput.hpp"

namespace Halyard::ForkAsync {
namespace {

struct Failure {
  std::string text;
  int err;
};

Failure describe(const std::exception_ptr& e, int errno_at_catch) {
  try {
    std::rethrow_exception(e);
  } catch (const Exception& ex) {
    int err = errno_at_catch;
    if (auto v = ex.get("errno"); v && v->is_number_integer()) err = v->get<int>();
    else if (auto e = ex.get("error"); e && e->is_number_integer()) err = e->get<int>();
    return {ex.get_string(), err};
  } catch (const std::exception& ex) {
    return {ex.what(), errno_at_catch};
  } catch (const std::string& s) {
    return {s, errno_at_catch};
  } catch (const char* s) {
    return {s ? s : "", errno_at_catch};
  } catch (...) {
    return {"unknown failure", errno_at_catch};
  }
}

[[noreturn]] void child_main(const std::function<void()>& callback) {
  int code = 0;
  try {
    errno = 0;
    callback();
  } catch (...) {
    Failure f = describe(std::current_exception(), errno);
    if (!quiet) {
      try {
        if (!no_warn) Logger::default_logger().warn(f.text);
      } catch (...) {
      }
      std::string line = f.text + "\n";
      Sys::UserOutput::write(2, line);
    }
    code = (f.err > 0 && f.err < 256) ? f.err : DEFAULT_ERROR_CODE;
  }
  // _exit, not exit: the child must not run the parent's exit handlers or
  // static destructors (they own files and locks of the parent). What the
  // callback printed through stdio is flushed here.
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace

pid_t do_in_child(const std::function<void()>& callback) {
  const int saved_errno = errno;
  const int saved_status = Global::last_child_status();
  // The first stack capture of a process loads the unwinder library, which
  // can leave errno set; do it here so that it cannot disguise a child's
  // failure as an OS error.
  static const bool unwinder_loaded = (capture_stack(), true);
  (void)unwinder_loaded;
  // Pending buffered output belongs to the parent; flushed now, it cannot be
  // written a second time by the child.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    throw Exception::create("IO::ForkError", {{"error", errno_text(err)}, {"errno", err}});
  }
  if (pid == 0) child_main(callback);
  errno = saved_errno;
  Global::last_child_status() = saved_status;
  return pid;
}

pid_t do_in_child_quiet(const std::function<void()>& callback) {
  const bool saved = quiet;
  quiet = true;
  try {
    pid_t pid = do_in_child(callback);
    quiet = saved;
    return pid;
  } catch (...) {
    quiet = saved;
    throw;
  }
}

}  // namespace Halyard::ForkAsync
