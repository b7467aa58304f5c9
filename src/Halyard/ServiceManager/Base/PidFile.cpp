// Whether the service's PID file can be believed: the number it holds and
// the process running under it, judged by what the object knows.
#include "Halyard/Proc/PidFile.hpp"

#include "Halyard/Proc/CGroup.hpp"
#include "Halyard/Proc/Describe.hpp"
#include "Halyard/PwUtils.hpp"
#include "Halyard/RestartSrv/Systemd.hpp"
#include "Halyard/ServiceManager/Base.hpp"
#include "Halyard/Term/Visible.hpp"
#include "Halyard/Term/Warning.hpp"

namespace Halyard::ServiceManager {

namespace {

// Falls back to the numeric uid when PwUtils finds no name, so a uid without a passwd entry still
// prints, for example as "1005".
std::string user_text(uid_t uid) {
  const auto name = PwUtils::name_of_uid(uid);
  return Term::visible_line(name ? *name : std::to_string(uid));
}

// Who other than root can write the file, and why that settles nothing.
std::string foreign_text(const Proc::PidFile::Content::Writers& w, const Proc::PidFile::Identity& who) {
  // The text is built from w.why plus one tail. Several writers name no one user. One known user
  // names whose processes are believed, adding root running the service's program only when
  // names_program(who) holds.
  const std::string why = Term::visible_line(w.why);
  if (w.many) return why + " (any of several users could have written it)";
  if (!w.user) return why;
  return why + " (only a process of " + user_text(*w.user) +
         (Proc::PidFile::names_program(who)
              ? ", or a process of root running the program of " + Term::visible_line(who.service) + ","
              : std::string()) +
         " is believed from it)";
}

}  // namespace

// Every call logs a debug line, but the user-facing warning below is given once per key. The
// warning explains the staleness in one of three ways: foreign writers, a file dated in the
// future, or a process started after the file was written.
void Base::note_stale_pidfile(const std::string& path, pid_t pid, const Proc::PidFile::Verdict& verdict) {
  const auto who = pidfile_identity();
  const std::string runner = verdict.process_uid ? " run by " + user_text(*verdict.process_uid) : std::string();
  if (verdict.foreign_writers) {
    debug("The PID file", path, "is stale:", foreign_text(*verdict.foreign_writers, who) + ", and its process",
          std::to_string(pid), "is", verdict.what_runs + runner);
  } else {
    debug("The PID file", path, "is stale: its process", std::to_string(pid), "is", verdict.what_runs +
          (verdict.dated_ahead ? ", the file is dated after the current time," : ", which started after the file was written") +
          " and does not look like", service());
  }
  // The user hears it once per file and process: the status is asked many
  // times a run (the wait after a start polls it).
  const std::string key = path + "\n" + std::to_string(pid) + "\n" +
                          (verdict.start_ticks ? std::to_string(*verdict.start_ticks) : std::string());
  // insert() reports false for a key already told. Because the key holds the start ticks, PID 1234
  // reused by a process with a different start time forms a new key and warns again.
  if (!_stale_pidfiles_told.insert(key).second) return;
  if (verdict.foreign_writers) {
    Term::warning("The PID file " + path + " is not root's alone: " + foreign_text(*verdict.foreign_writers, who) +
                  ", and its PID " + std::to_string(pid) + " is " + verdict.what_runs + runner +
                  ": it is not believed and is set aside; nothing was signalled.");
    return;
  }
  if (verdict.dated_ahead) {
    Term::warning("The PID file " + path + " is stale and set aside: it is dated after the current time, and its PID " +
                  std::to_string(pid) + " is " + verdict.what_runs + runner + ", which is not " + service() + ".");
    return;
  }
  // The start time appears only when the verdict carries start ticks; otherwise the message leaves
  // it out rather than guessing.
  std::optional<std::time_t> started;
  if (verdict.start_ticks) started = Proc::Describe::started_at(*verdict.start_ticks);
  Term::warning("The PID file " + path + " is stale and set aside: its PID " + std::to_string(pid) + " is now " +
                verdict.what_runs + (started ? ", started " + Proc::Describe::when(*started) : std::string()) +
                ", after the file was written, and it is not " + service() + ".");
}

// Gathers what this object knows of the service for Proc::PidFile::judge, so every verdict here
// uses the same identity.
Proc::PidFile::Identity Base::pidfile_identity() {
  Proc::PidFile::Identity who;
  who.service = service();
  who.pid_exe = pid_exe();
  who.binary = service_binary();
  // The owner is set only for a uid that normalizes and is not 0: a root owner, or one that cannot
  // be resolved, leaves it unset.
  if (const auto uid = PwUtils::normalize_to_uid(processowner()); uid && *uid != 0) who.owner = uid;
  if (doomed_rules()) {
    who.doomed_names = doomed_rules()->names;
    who.doomed_pattern = doomed_rules()->pattern;
  }
  return who;
}

// Judges and reports in one step; the stale flag is returned whether or not a warning was already
// given for this file and process.
bool Base::pidfile_is_stale(const std::string& path, pid_t pid, const Proc::PidFile::Content& file) {
  const auto verdict = Proc::PidFile::judge(pid, file, pidfile_identity());
  if (verdict.stale) note_stale_pidfile(path, pid, verdict);
  return verdict.stale;
}

// Returns nullopt when systemd reports no ControlGroup property for the unit, which lets the
// caller fall back to the executable.
std::optional<bool> Base::in_units_control_group(pid_t pid) {
  const auto props = RestartSrv::Systemd::get_unit_properties(service_name(), {"ControlGroup"});
  const auto it = props.find("ControlGroup");
  if (it == props.end()) return std::nullopt;
  return Proc::CGroup::holds(it->second, pid);
}

// When systemd names a main process, that answer comes first. When it names none, or the group
// cannot be read, the process's executable decides.
bool Base::is_service_process(pid_t pid, std::string* why) {
  if (service_manager().offers(AdapterOp::ServiceViaSystemd)) {
    const auto main = RestartSrv::Systemd::main_pid_of_unit(service_name());
    if (main) {
      if (*main != pid) {
        if (why) *why = "systemd's main process of " + service() + " is " + std::to_string(*main);
        return false;
      }
      // systemd adopts whatever number a forking unit's PID file names, a
      // process of another unit included: its main process is the service
      // only inside the unit's own group. Where the group cannot be read,
      // the executable decides.
      const auto inside = in_units_control_group(pid);
      if (inside && *inside) return true;
      // A known "outside" answer is final and rejects the process even though its PID matches
      // systemd's main PID.
      if (inside) {
        if (why) *why = "it is systemd's main process of " + service() + " but runs outside the unit's control group";
        return false;
      }
      debug("The control group of the process", std::to_string(pid), "cannot be compared with the unit's;",
            "its executable decides");
    }
  }
  // An empty string means the executable could not be read; the message below reports that case
  // separately.
  const std::string exe = Proc::PidFile::executable(pid);
  if (Proc::PidFile::runs_service_program(exe, pidfile_identity())) return true;
  if (why) {
    *why = exe.empty() ? "its program cannot be read"
                       : "it runs \"" + Term::visible_line(exe) + "\", which is not known as the program of " + service();
    // The hint is added only when none of the three sources that name the service's program is
    // configured, since then no executable could ever match.
    if (!pid_exe() && !service_binary() && (!doomed_rules() || doomed_rules()->names.empty()))
      *why += " (the service names no program: no pid_exe, service_binary or doomed_rules)";
  }
  return false;
}

// An explicit path overrides the configured pidfile; with neither, there is nothing to read.
std::optional<pid_t> Base::trusted_pidfile_pid(const std::optional<std::string>& path) {
  const std::string file = path ? *path : pidfile().value_or("");
  if (file.empty()) return std::nullopt;
  const auto content = Proc::PidFile::read(file);
  if (content.error) {
    // A missing file returns quietly; only other read errors are logged.
    if (content.error != ENOENT) debug("The PID file", file, "could not be read:", errno_text(content.error));
    return std::nullopt;
  }
  if (content.thread_of) {
    debug("The PID file", file, "names a thread of the process", std::to_string(*content.thread_of) + ", not a process");
    return std::nullopt;
  }
  if (!content.pid) {
    debug("The PID file", file, "holds no valid process number:", "\"" + Term::visible_line(content.first_line) + "\"");
    return std::nullopt;
  }
  const auto verdict = Proc::PidFile::judge(*content.pid, content, pidfile_identity());
  // A dead process is checked before staleness, so it returns nullopt with no stale warning.
  if (!verdict.running) return std::nullopt;
  if (verdict.stale) {
    note_stale_pidfile(file, *content.pid, verdict);
    return std::nullopt;
  }
  // A PID the verdict marks ignored is refused even though it is running and not stale.
  if (verdict.ignored) {
    debug("The PID file", file, "names the process", std::to_string(*content.pid) + ",", verdict.what_runs +
          ", which is never taken for a service");
    return std::nullopt;
  }
  return content.pid;
}

}  // namespace Halyard::ServiceManager
