#pragma once
// A PID file is a claim, not a fact: the daemon that wrote it may have died
// and its number been given to an unrelated process since. This module reads
// such a file and judges whether the process it names can be the service's.

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

namespace Halyard::Proc::PidFile {

struct Content {
  int error = 0;             ///< errno when the file could not be read; 0 when it was
  std::string first_line;    ///< the first line as found (for messages), without its line end
  std::optional<pid_t> pid;  ///< the PID it holds, when that is a valid process number
  /// Set when the number is a thread's ID rather than a process's main ID:
  /// the process it belongs to. `pid` is then empty. A thread ID passes every
  /// check made for process IDs (the caller's lineage holds process IDs
  /// only), and kill() on it signals the whole process it belongs to.
  std::optional<pid_t> thread_of;
  struct timespec mtime {};  ///< when the file was last written
  uid_t owner = 0;           ///< who owns the file
  /// Who besides root can write the file or put another in its place (see
  /// writers_of). Set only when the file could be read.
  struct Writers {
    /// More than one user, or users that cannot be told: a group that is
    /// not one user's own, everyone where the file or a directory without
    /// the sticky bit is writable by others, a directory that cannot be
    /// examined. Such a file proves nothing about any process.
    bool many = false;
    /// The one user other than root who can (the file's or the directory's
    /// owner, or the only member of a group that may write either).
    std::optional<uid_t> user;
    /// What gives them the access, for messages ("it is writable by every
    /// user", "its directory /run/x is owned by bind").
    std::string why;
  } writers;
};

/// Who other than root can write the file of status `file` in the directory
/// of status `dir` (nothing when the directory could not be examined), or
/// replace it there: the owners of both; the users of a group other than
/// root's that may write the file, or the directory unless it has the
/// sticky bit; everyone where others may. A group counts as one user only
/// when it is that user's own: named like the user, the user's primary
/// group, listing no other member.
Content::Writers writers_of(const struct stat& file, const struct stat* dir, const std::string& dir_path);

/// Reads a PID file without following a link at its end, refusing anything
/// but a regular file (ELOOP, EINVAL) and never blocking on a FIFO. Reads at
/// most the first 4 KiB. A number that names a live thread other than its
/// process's main thread is refused (see Content::thread_of).
Content read(const std::string& path);

/// The thread group (main process ID) that `id` belongs to, from the Tgid
/// line of PROC_PATH/ID/status; nothing when that cannot be read. /proc/TID
/// answers for a thread although it is not listed, so the existence of the
/// directory proves nothing.
std::optional<pid_t> thread_group_of(pid_t id);

/// The start time of process `pid` in clock ticks after boot (PROC_PATH/PID/
/// stat); nothing when the process is gone. Together with the PID it names
/// one process: a number given to another process later comes with another
/// start time.
std::optional<unsigned long long> start_ticks(pid_t pid);

/// What a service object knows about its own processes.
struct Identity {
  std::string service;                       ///< the service word
  std::optional<std::string> pid_exe;        ///< pattern for the executable path
  std::optional<std::string> binary;         ///< the daemon's program path
  std::vector<std::string> doomed_names;     ///< program names of its processes
  std::optional<std::string> doomed_pattern; ///< pattern for their command lines
  /// The user the service runs as (processowner), when it is not root: a
  /// name-only look-alike counts for its processes as for root's.
  std::optional<uid_t> owner;
};

/// Whether the definition names the service's program (pid_exe, the binary
/// or doomed-process names): then only the executable tells the service.
bool names_program(const Identity& who);

/// Whether a thread in state `state` (the letter of PROC_PATH/PID/stat) has
/// ended: a zombie (Z) or a dead one (X) keeps its ID until it is reaped,
/// but runs nothing. For a process this says only that its main thread has
/// ended: a daemon whose main thread called pthread_exit() shows Z while its
/// other threads run on (see runs).
bool has_ended(char state);

/// Whether `pid` is a process that runs: it exists and some thread of it has
/// not ended (see has_ended; the threads are read from PROC_PATH/PID/task
/// when the main one has ended). A zombie does not run.
bool runs(pid_t pid);

struct Verdict {
  bool running = false;   ///< a process with that PID exists
  bool stale = false;     ///< it exists but cannot be the one that wrote the file
  /// Its command line is one the status never takes for a service (a log
  /// watcher, the tool's own helpers): not the service either, whatever the
  /// times say, so that a stop never signals what the status calls down.
  bool ignored = false;
  std::string what_runs;  ///< its executable and command line, for messages
  std::optional<unsigned long long> start_ticks;  ///< when it started (see start_ticks)
  /// Set when the file is stale for who can write it: a user other than
  /// root can (Content::Writers), and the process is neither that user's
  /// (its real and effective user) nor root's running the service's named
  /// program (runs_service_program), or several users can. Such a user can
  /// name any process in it, so it proves nothing about another user's
  /// process. The service's own processowner is no exception.
  std::optional<Content::Writers> foreign_writers;
  /// The real user of the process, when known (for messages).
  std::optional<uid_t> process_uid;
  /// The file is dated after the current time, so when it was written says
  /// nothing: only the look of the process was judged.
  bool dated_ahead = false;
};

/// Judges the process `pid` named by the PID file `file` (its times and
/// owner; its own `pid` field is not read).
///
/// A file that a user other than root can write or replace is believed
/// only for a process of that user, or for a process of root (real and
/// effective) whose executable is the service's named program
/// (runs_service_program: a daemon that writes its file before it changes
/// to its user); any other process under its number makes it stale, and so
/// does every process when several users can (Verdict::foreign_writers).
///
/// Otherwise stale takes both: the process started more than one second
/// after the file was written (boot time from PROC_PATH/stat plus the start
/// ticks of PROC_PATH/PID/stat), and it does not look like the service.
/// Where the definition names the program (names_program) that is its
/// executable alone (runs_service_program): any user can give a process the
/// service's argv[0] or short name. Where nothing names it, the names the
/// process goes by count (looks_like), but only for a process whose real
/// and effective users are root or the service's owner: a user other than
/// those can take any name but cannot run as them. Either alone misfires: the first calls a live daemon
/// stale after the clock was stepped forward at boot; the second calls a
/// daemon stale whose program name differs from the service word. When the
/// start time cannot be known the file is trusted. A file dated after the
/// current time (a clock stepped back since it was written) says nothing
/// about when it was written: then the look of the process decides alone.
///
/// A process that has ended (see runs) is not running. While only its main
/// thread has ended, its command line and executable are read from a thread
/// that runs on.
Verdict judge(pid_t pid, const Content& file, const Identity& who);

/// The names a process goes by, in this order: its executable's base name,
/// its short name (comm), the base name of its first command word (up to a
/// blank or a trailing ':', as daemons that retitle themselves write it),
/// and for an interpreter (PsParser::KNOWN_INTERPRETERS, with any version
/// suffix) the base name of the script it runs (PsParser::script_word:
/// python's "-m MODULE" names the module; inline code, a script read from
/// standard input as in `sh -s WORD`, or no operand names nothing). Further
/// arguments are data, never a name: `sleep 600 /srv/nginx.tar` is not
/// nginx, `sh -s nginx` is not nginx.
std::vector<std::string> program_names(const std::string& exe, const std::string& short_name,
                                       const std::vector<std::string>& cmdline);

/// Whether `name` is a name of the service `word`, ignoring case: the word
/// occurs in it at the start or after a character that is neither a letter
/// nor a digit, and is followed by the end or such a character, optionally
/// after a daemon's "d" and a version number. So "exim4" names exim,
/// "apache2" apache, "sshd" ssh, "php-fpm" both php and fpm, "python3.11"
/// python; "mydemo" and "demonstrate" do not name demo.
bool names_service(const std::string& name, const std::string& word);

/// The executable of process `pid` (PROC_PATH/PID/exe) without the
/// " (deleted)" of a replaced file; empty when it cannot be read.
std::string executable(pid_t pid);

/// Whether the executable `exe` is the service's program, on evidence only
/// root controls (the kernel's exe link, never a process's self-set
/// argv[0] or name, never an interpreter's words): it matches pid_exe when
/// that is given (then alone), otherwise it is the binary (as named or as
/// resolved) or its base name is one of the doomed-process names.
bool runs_service_program(const std::string& exe, const Identity& who);

/// True when the process looks like the service: its executable matches
/// pid_exe or is the binary; one of its program_names is one of the doomed
/// names or the binary's base name; its command line matches the doomed
/// pattern; or one of its program_names names the service word.
bool looks_like(const std::string& exe, const std::string& short_name, const std::vector<std::string>& cmdline,
                const Identity& who);

}  // namespace Halyard::Proc::PidFile
