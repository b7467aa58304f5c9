/*
 * Searches the process table for a service's process, skipping this process and any command that
 * Command::should_ignore_this_command rejects. check_service either matches command lines against
 * a pattern, optionally narrowed to an owner's uid, or looks processes up by program name.
 * program_under_other_user uses the same name lookup but keeps only processes whose owner differs
 * from the given user.
 */
#include "Halyard/Services/Check.hpp"

#include <unistd.h>

#include "Halyard/Proc/PidFile.hpp"
#include "Halyard/PsParser.hpp"
#include "Halyard/PwUtils.hpp"
#include "Halyard/Regex.hpp"
#include "Halyard/Services/Command.hpp"

namespace Halyard::Services {

std::string check_service(const std::string& service, const std::optional<std::string>& user,
                          const std::optional<std::string>& command_line_regex) {
  if (service.empty()) return "";
  std::optional<uid_t> uid;
  if (user) {
    uid = PwUtils::normalize_to_uid(*user);
    // An owner that resolves to no uid yields empty text at once, before any process is read.
    if (!uid) return "";
  }
  const pid_t self = ::getpid();
  if (command_line_regex) {
    Regex re(*command_line_regex);
    PsParser::Options opts;
    opts.exclude_kernel = true;
    opts.resolve_uids = true;
    if (uid) opts.want_uid = *uid;
    for (const auto& r : PsParser::fast_parse_ps(opts)) {
      // This process is skipped because its own command line may match the pattern.
      if (r.pid == self || !r.command || !re.match(*r.command)) continue;
      // A zombie runs nothing; a process whose main thread alone has ended
      // shows Z too while its other threads run on.
      if (r.state && Proc::PidFile::has_ended(*r.state) && !Proc::PidFile::runs(r.pid)) continue;
      if (Command::should_ignore_this_command(*r.command)) continue;
      return service + " (" + *r.command + ") is running as " + r.user + " with PID " + std::to_string(r.pid) +
             " (check method: process table)\n";
    }
    // The loop returns at the first qualifying process, so later matches are never listed.
    return "";
  }
  PsParser::Owners owners;
  // With a uid, the name lookup is narrowed to that owner, given as its decimal number; without
  // one, owners stays default-constructed.
  if (uid) owners = std::vector<std::string>{std::to_string(*uid)};
  for (pid_t pid : PsParser::get_pids_by_name(service, owners)) {
    if (pid == self) continue;
    auto info = PsParser::get_pid_info(pid);
    if (!info || !info->command || Command::should_ignore_this_command(*info->command)) continue;
    return service + " (" + *info->command + ") is running as " + info->user + " with PID " + std::to_string(pid) +
           " (check method: process table)\n";
  }
  return "";
}

std::optional<OtherOwner> program_under_other_user(const std::string& program, const std::string& user) {
  if (program.empty()) return std::nullopt;
  const auto uid = PwUtils::normalize_to_uid(user);
  // A user that names no account gives nothing, so no process is reported as run by another owner.
  if (!uid) return std::nullopt;
  const pid_t self = ::getpid();
  for (pid_t pid : PsParser::get_pids_by_name(program)) {
    if (pid == self) continue;
    auto info = PsParser::get_pid_info(pid);
    // A process whose uid equals the given user's is skipped; only one run by a different owner is
    // reported.
    if (!info || info->uid == *uid || !info->command || Command::should_ignore_this_command(*info->command)) continue;
    return OtherOwner{pid, program, info->user};
  }
  return std::nullopt;
}

}  // namespace Halyard::Services
