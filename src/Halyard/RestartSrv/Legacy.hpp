#pragma once
// The restart tool's legacy helpers: output object choice, PATH set-up,
// init-script lookup, doomed-process termination and the status check that
// decides whether a service is running.

#include <time.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Halyard/Proc/PidFile.hpp"
#include "Halyard/ServiceManager/Base.hpp"

namespace Halyard {
class Output;
}

namespace Halyard::RestartSrv {

/// Service word used when the invoked name carries none, and as the lock
/// name of an object without a service. No real service has this name.
inline const std::string PLACEHOLDER_SERVICE = "_service_";

/// Directories of the PATH set for the rest of the run (those that exist).
inline std::vector<std::string> PATH_DIRS = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                             "/usr/bin",        "/sbin",          "/bin"};
/// Where find_mysqladmin looks, in order.
inline std::vector<std::string> MYSQLADMIN_DIRS = {"/usr/bin", "/usr/local/bin", "/usr/local/halyard/bin"};

/// The label of PIDs found through systemd, and the markers appended when a
/// PID was verified through /proc or through the running check.
inline const std::string SYSTEMD_CHECK_METHOD = "systemd";
inline const std::string PROC_MARKER = "+proc";
inline const std::string RUNNING_CHECK_MARKER = "+ps";
inline const std::string RUNNING_CHECK_WORD = "ps";

/// HTML output when any argument contains "html", else the terminal output.
std::shared_ptr<Output> get_formatted_output_object(const std::vector<std::string>& args);
void setuppath();
/// Absolute path of the service's init script, or nothing.
std::optional<std::string> getinitfile(std::string_view service);
int is_service_disabled(std::string_view service);
std::optional<std::string> find_mysqladmin();
bool _has_proc();

/// Terminates the processes matching `rules`, sparing this process and its
/// ancestors; true when matching processes were terminated.
bool doomedprocess(const ServiceManager::DoomedRules& rules, bool verbose, int wait = 0,
                   const std::vector<std::string>& owners = {});

struct CheckServiceOptions {
  std::string service;
  std::optional<std::string> user;
  std::optional<std::string> pidfile;
  std::optional<long> pid;
  std::optional<std::string> check_method;
  bool ignore_systemd = false;
  std::optional<std::string> command_line_regex;  // for the fallback lookup only
  /// Whether the process `pid` that `pidfile` (read as `file`) names is
  /// stale, so the service is down (Proc::PidFile::judge). Unset: judged by
  /// the service word alone.
  std::function<bool(const std::string& path, pid_t pid, const Proc::PidFile::Content& file)> pidfile_is_stale;
};

/// One status line ending in a newline when the service runs, else empty.
std::string check_service(const CheckServiceOptions& options);

}  // namespace Halyard::RestartSrv
