#include "Halyard/Exception/Kinds.hpp"

#include <array>

namespace Halyard::ExceptionKinds {
namespace {

// Families ("Services", "IO", "ProcessFailed") are kinds too, so that callers
// can test membership with isa.
constexpr std::array kKinds{
    Kind{"Generic", "", "{message}"},
    Kind{"ProgrammingError", "", "Programming error: {message}"},

    // Service model failures; the entry treats this family specially.
    Kind{"Services", "", "The service \"{service}\" failed."},
    Kind{"Services::NotConfigured", "Services", "The service \"{service}\" is not configured: {reason}"},
    Kind{"Services::Disabled", "Services", "The service \"{service}\" is disabled."},
    Kind{"Services::NotInstalled", "Services", "The service \"{service}\" is not installed: {reason}."},
    Kind{"Services::ExecutableMissing", "Services",
         "The service \"{service}\" cannot run because its executable \"{path}\" is not usable: {error}"},
    Kind{"Services::Down", "Services", "The service \"{service}\" is down."},
    Kind{"Services::StartFailed", "Services", "The service \"{service}\" failed to start{why}."},
    Kind{"Services::RestartFailed", "Services", "The service \"{service}\" failed to restart{why}."},
    Kind{"Services::ReloadFailed", "Services", "The service \"{service}\" failed to reload{why}."},
    Kind{"Services::StopFailed", "Services", "The service \"{service}\" is still up after the stop: {running}{why}"},
    // The daemon's own configuration test failed before a restart or reload:
    // nothing was done to the running daemon.
    Kind{"Services::ConfigInvalid", "Services",
         "The configuration of the service \"{service}\" is invalid; nothing was stopped or signalled, and the "
         "service runs on as it was.\nIts configuration test {command} {outcome}\nCorrect the configuration, or give "
         "--skip-config-test to {action} without the test."},
    // The test could not say: it could not be run at all, or it was killed
    // (by the time limit or a signal). Not a verdict on the configuration,
    // and no reason to drop the test either: nothing was done.
    Kind{"Services::ConfigTestUnavailable", "Services",
         "The configuration test of the service \"{service}\" could not be run; nothing was stopped or signalled, "
         "and the service runs on as it was.\nIts configuration test {command} could not be run: {reason}.\nMake the "
         "test's program usable, or give --skip-config-test to {action} without the test."},
    Kind{"Services::ConfigTestUnfinished", "Services",
         "The configuration test of the service \"{service}\" gave no verdict; nothing was stopped or signalled, "
         "and the service runs on as it was.\nIts configuration test {command} {outcome}\nRun the test by hand to "
         "see why, or give --skip-config-test to {action} without the test."},
    Kind{"Services::OldProcessRunning", "Services::RestartFailed",
         "The service \"{service}\" was not restarted: its old process could not be stopped and still runs: {running}"},
    Kind{"Services::RoleNotEnabled", "Services",
         "The service \"{service}\" is not allowed by any role enabled on this server: {reason}."},
    Kind{"Services::NoSuchService", "Services", "There is no service named \"{service}\"."},

    // Arguments and validation.
    Kind{"InvalidArgument", "", "Invalid argument: {message}"},
    Kind{"Validation", "", "The value \"{value}\" is not valid: {reason}"},
    Kind{"InvalidParameter", "", "The parameter \"{name}\" has an invalid value: {value}"},
    Kind{"MissingParameter", "", "The parameter \"{name}\" is required."},
    Kind{"BadArgument", "", "The value \"{value}\" is not valid for \"{name}\"."},
    Kind{"NotImplemented", "", "\"{class}\" does not implement this operation."},
    Kind{"RoleDisabled", "", "This server does not enable the role \"{role}\"."},

    // Input and output.
    Kind{"IO", "", "An input/output operation failed: {error}"},
    Kind{"IO::FileOpenError", "IO", "The system failed to open \"{path}\" ({mode}): {error}"},
    Kind{"IO::FileNotFound", "IO", "The file \"{path}\" does not exist."},
    Kind{"IO::ReadError", "IO", "The system failed to read from \"{path}\": {error}"},
    Kind{"IO::WriteError", "IO", "The system failed to write to \"{path}\": {error}"},
    Kind{"IO::FlockError", "IO", "The system failed to lock \"{path}\" ({operation}): {error}"},
    Kind{"IO::ForkError", "IO", "The system failed to create a child process: {error}"},

    // Child processes.
    Kind{"ProcessFailed", "", "\"{program}\" failed."},
    Kind{"ProcessFailed::Error", "ProcessFailed", "\"{program}\" exited with code {error_code}."},
    Kind{"ProcessFailed::Signal", "ProcessFailed", "\"{program}\" was ended by signal {signal_code}."},
    Kind{"ProcessFailed::Timeout", "ProcessFailed", "\"{program}\" did not finish within {timeout} seconds."},

    // Process identity and running checks.
    Kind{"Process", "", "The process {pid} failed a check."},
    Kind{"Process::Ended", "Process", "The process {pid} has ended."},
    Kind{"Process::PatternMismatch", "Process",
         "The command line of process {pid} (\"{cmdline}\") does not match \"{pattern}\"."},
    Kind{"Process::IgnoredCommand", "Process", "The process {pid} (\"{cmdline}\") belongs to a command that is ignored."},
    Kind{"Process::OwnerMismatch", "Process",
         "The process {pid} belongs to user ID {actual_uid}, not to user ID {expected_uid}."},

    // A failure reported by another process: its class is data, not a type.
    Kind{"UntrustedException", "", "{string}"},

    // Logger: the levels that end the program after logging.
    Kind{"Logger::Die", "", "{level} in process {pid}: {message}"},

    // Running programs: command runner, simple capture, fork helpers.
    Kind{"SystemCallFailed", "", "The system call {call} failed: {error}"},
    Kind{"IO::ChildInputWriteError", "IO::WriteError",
         "The system failed to write {length} bytes to the standard input of \"{command}\": {error}"},
    Kind{"IO::ChildInputReadError", "IO::ReadError",
         "The system failed to read {length} bytes of input for \"{command}\": {error}"},
    Kind{"IO::WriteTimeout", "IO", "The output descriptor {fd} did not become writable within {timeout} seconds."},
    Kind{"UserNotFound", "", "The system has no user name or home directory for the user ID {uid}."},
    Kind{"RunRefused", "", "{message}"},

    // Logged start-up runner.
    Kind{"IO::ExecError", "IO", "The system failed to execute \"{path}\": {error}"},
    Kind{"IO::DaemonLaunchError", "IO", "The system failed to launch \"{path}\" as a daemon: {error}"},
};

}  // namespace

const Kind* find(std::string_view name) {
  for (const Kind& k : kKinds)
    if (k.name == name) return &k;
  return nullptr;
}

}  // namespace Halyard::ExceptionKinds
