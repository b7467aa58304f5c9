/*
 * Runs a callback in a forked child and returns its result through a pipe. The constructor makes
 * the pipe and forks through ForkAsync with child() as the body. The child runs the callback and
 * writes one JSON report, either the return list or failure_report's description of the failure.
 * It then rethrows that failure so that ForkAsync gives the child a nonzero exit code. The parent
 * closes its write end, reads to end of file, waits for the status and hands the data to
 * decode_report. _from_report runs decode_report without a child, and the static do_in_child
 * wrappers reduce the outcome to the return list or nothing.
 */
#include "Halyard/ForkSync.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "Halyard/ForkAsync.hpp"
#include "Halyard/Global.hpp"
#include "Halyard/Logger.hpp"
#include "Halyard/Sys/Fd.hpp"
#include "Halyard/Sys/Signals.hpp"

namespace Halyard {
namespace {

using json = nlohmann::json;

// Counts as an OS error number only an integer from 1 to 4095: 2 qualifies, while 0, -1 and 5000
// do not.
bool is_os_error(const json& v) { return v.is_number_integer() && v.get<long>() > 0 && v.get<long>() < 4096; }

// The report for a failed callback.
json failure_report(const std::exception_ptr& failure) {
  json report = json::object();
  try {
    std::rethrow_exception(failure);
  } catch (const Exception& ex) {
    json metadata = json::object();
    for (const auto& [name, value] : ex.params())
      if (value.is_primitive()) metadata[name] = value;
    json structured = {{"class", ex.full_kind()}, {"string", ex.get_string()}, {"longmess", ex.longmess()},
                       {"metadata", metadata}};
    // "error" is tried before "errno". IO::ForkError carries error as text and errno as a number,
    // so the text fails the test and errno's number is used.
    if (auto e = ex.get("error"); e && is_os_error(*e)) structured["metadata_errno"] = *e;
    else if (auto n = ex.get("errno"); n && is_os_error(*n)) structured["metadata_errno"] = *n;
    report["_exception"] = ex.get_string();
    report["_full_exception_text"] = ex.longmess();
    report["_structured_exception"] = structured;
  } catch (const json& value) {
    // A thrown JSON map or list travels whole and has no full text; any other JSON value is
    // reduced to text.
    if (value.is_object() || value.is_array()) {
      report["_exception"] = value;
      report["_structured_exception"] = value;
    } else {
      std::string text = value.is_string() ? value.get<std::string>() : value.dump();
      report["_exception"] = text;
      report["_full_exception_text"] = text;
    }
  } catch (const std::exception& ex) {
    report["_exception"] = ex.what();
    report["_full_exception_text"] = ex.what();
  } catch (const std::string& s) {
    report["_exception"] = s;
    report["_full_exception_text"] = s;
  } catch (const char* s) {
    report["_exception"] = s ? s : "";
    report["_full_exception_text"] = s ? s : "";
  } catch (...) {
    report["_exception"] = "unknown failure";
    report["_full_exception_text"] = "unknown failure";
  }
  return report;
}

// Runs in the child: callback, report, then the failure again so that the
// child's exit code shows it.
void child(int write_fd, int read_fd, const ForkSync::Callback& callback) {
  ::close(read_fd);
  json report;
  std::exception_ptr failure;
  int failure_errno = 0;
  try {
    json values = callback();
    if (!values.is_array()) values = json::array({values});
    report = {{"_return", values}};
  } catch (...) {
    // errno is saved before failure_report can change it, and restored before the rethrow so that
    // ForkAsync takes its exit code from the callback's errno.
    failure_errno = errno;
    failure = std::current_exception();
    report = failure_report(failure);
  }
  // Both success and failure reports carry the child's pid.
  report["_metadata"] = {{"pid", ::getpid()}};
  std::string data;
  try {
    data = report.dump();
  } catch (const json::exception&) {
    // Text that is not UTF-8 cannot be JSON: keep everything else and
    // replace the bad bytes.
    data = report.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  // write_all returns the errno on failure and 0 on success. A failed write throws IO::WriteError,
  // which replaces the callback's own failure as the child's outcome.
  if (int err = Sys::write_all(write_fd, data))
    throw Exception::create("IO::WriteError", {{"path", "the report pipe"}, {"error", errno_text(err)}, {"errno", err}});
  // Closing is checked so that an error reported only at close is not lost.
  if (::close(write_fd) != 0) {
    const int err = errno;
    throw Exception::create("IO::WriteError", {{"path", "the report pipe"}, {"error", errno_text(err)}, {"errno", err}});
  }
  // The failure is rethrown only after the report is complete, so the parent gets both the report
  // and a failing exit status.
  if (failure) {
    errno = failure_errno;
    std::rethrow_exception(failure);
  }
}

}  // namespace

ForkSync::ForkSync(const ParentCallback& parent, const Callback& callback, bool quiet) : ChildErrorStringifier(0) {
  // SIGCHLD is at its default action during construction, because while it is ignored the system
  // reaps children itself and the wait below could not collect the status.
  Sys::ScopedSignal chld(SIGCHLD, SIG_DFL);
  Sys::Pipe pipe;
  try {
    pipe = Sys::make_pipe();
  } catch (const Exception& e) {
    Logger::default_logger().die(e.get_string());
  }
  const int r = pipe.read.get(), w = pipe.write.get();
  // The lambda captures by reference and runs only in the child, before the constructor's locals
  // go away.
  auto body = [&] { child(w, r, callback); };
  _pid = quiet ? ForkAsync::do_in_child_quiet(body) : ForkAsync::do_in_child(body);
  // The parent drops its own write end; otherwise the read loop below would never see end of file.
  if (int err = pipe.write.reset())
    Logger::default_logger().warn("Failed to close the report pipe: " + errno_text(err));
  // A failing parent callback is only warned about, so reading the report and waiting for the
  // child still happen.
  if (parent) {
    try {
      parent(_pid);
    } catch (const std::exception& e) {
      Logger::default_logger().warn("The parent callback failed: " + Exception::get_string(e));
    } catch (...) {
      Logger::default_logger().warn("The parent callback failed.");
    }
  }

  std::string data;
  char buf[65536];
  // Reading to end of file before waiting means a report larger than the pipe buffer cannot leave
  // the child blocked. EINTR is retried, and any other error stops the reading with _retrieve_err
  // set.
  for (;;) {
    ssize_t n = ::read(r, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      _retrieve_err = "reading the report failed: " + errno_text(errno);
      break;
    }
  }
  pipe.read.reset();
  // The child is waited for even after a read error, so its status is always recorded.
  _CHILD_ERROR = Sys::wait_for(_pid);

  // After a read error nothing is decoded; had_error still reports the failure.
  if (_retrieve_err) return;
  decode_report(data);
}

ForkSync ForkSync::_from_report(const std::string& data) {
  ForkSync run;
  run.decode_report(data);
  return run;
}

void ForkSync::decode_report(const std::string& data) {
  json report;
  try {
    // Empty data fails to parse here and is reported as "the child sent no report".
    report = json::parse(data);
    if (!report.is_object()) throw std::runtime_error("the report is not a record");
  } catch (const std::exception& e) {
    _retrieve_err = data.empty() ? "the child sent no report" : std::string("the report is unreadable: ") + e.what();
    return;
  }
  // A _return that is not an array is ignored, so do_in_child then answers nothing.
  if (auto it = report.find("_return"); it != report.end() && it->is_array()) _return = *it;
  if (auto it = report.find("_exception"); it != report.end() && !it->is_null()) _exception = *it;
  if (auto it = report.find("_full_exception_text"); it != report.end() && it->is_string())
    _full_exception_text = it->get<std::string>();
  auto it = report.find("_structured_exception");
  if (it == report.end() || it->is_null()) return;
  // Only an object with "class" is taken as an exception report; any other map or list is kept as
  // structured_data.
  if (it->is_object() && it->contains("class")) {
    // The class name is data from another process, not a kind we trust.
    const json& s = *it;
    json metadata = s.value("metadata", json::object());
    if (!metadata.is_object()) metadata = json::object();
    // The error number is turned back into text under "error", overwriting any "error" already in
    // the metadata.
    if (auto e = s.find("metadata_errno"); e != s.end() && is_os_error(*e))
      metadata["error"] = errno_text(e->get<int>());
    // A class that is not a string is replaced by "".
    _structured_exception = Exception::create(
        "UntrustedException", {{"class", s.value("class", json("")).is_string() ? s["class"] : json("")},
                               {"string", s.contains("string") ? s["string"] : json("")},
                               {"longmess", s.contains("longmess") ? s["longmess"] : json("")},
                               {"metadata", metadata}});
  } else {
    _structured_data = *it;
  }
}

int ForkSync::had_error() const {
  // Any nonzero status, any reported failure, or any retrieval error counts as an error.
  return (_CHILD_ERROR != 0 || _exception || _retrieve_err) ? 1 : 0;
}

std::optional<nlohmann::json> ForkSync::do_in_child(const Callback& callback) {
  ForkSync run(callback);
  Global::last_child_status() = run.CHILD_ERROR();
  // Every kind of failure becomes nothing, but the child's status has already been stored.
  if (run.retrieve_error() || !run.get_return() || run.CHILD_ERROR() != 0) return std::nullopt;
  return run.get_return();
}

std::optional<nlohmann::json> ForkSync::do_in_child_single(const Callback& callback) {
  auto list = do_in_child(callback);
  // The last element is answered: a return list [1, 2, 3] gives 3, and an empty list gives
  // nothing.
  if (!list || list->empty()) return std::nullopt;
  return list->back();
}

}  // namespace Halyard
