#include "Halyard/Proc/PID.hpp"

#include <sys/stat.h>

#include "Halyard/Exception.hpp"
#include "Halyard/Proc/PidFile.hpp"
#include "Halyard/Proc/PidNumber.hpp"
#include "Halyard/PsParser.hpp"
#include "Halyard/PsParser/ProcFiles.hpp"
#include "Halyard/PsParser/SysInfo.hpp"
#include "Halyard/PwUtils.hpp"
#include "Halyard/Text/Split.hpp"

namespace Halyard::Proc {

std::vector<std::string> split_nul(const std::string& text) { return Text::split(text, '\0'); }

using namespace PsParser::ProcFiles;

PID::PID(const std::string& pid) {
  // Process 1 is accepted (it can be looked at); nothing below it is a process.
  auto v = pid == "1" ? std::optional<pid_t>(1) : parse_pid(pid);
  if (!v) throw Exception::create("InvalidParameter", {{"name", "pid"}, {"value", pid}});
  pid_ = *v;
  // The kernel's start time pins the process. The times of the /proc/PID
  // directory would not: they are those of a cached inode, renewed when the
  // inode is dropped and looked up again, and follow wall-clock steps.
  auto t = start_ticks(pid_);
  if (!t) ended();
  ctime_ = *t;
}

std::string PID::dir() const { return PsParser::PROC_PATH + "/" + std::to_string(pid_); }

void PID::ended() const { throw Exception::create("Process::Ended", {{"pid", pid_}}); }

bool PID::is_running() const {
  auto t = start_ticks(pid_);
  return t && *t == ctime_ && PidFile::runs(pid_);
}

uid_t PID::uid() {
  if (!uid_) {
    struct stat st {};
    if (::stat(dir().c_str(), &st) != 0) ended();
    // What was read belongs to the pinned process only if it still runs
    // afterwards: its PID may have been given to another one since.
    if (!is_running()) ended();
    uid_ = st.st_uid;
  }
  return *uid_;
}

long PID::elapsed_time() const {
  PsParser::SysInfo sys;
  return sys.calculate_elapsed_from_ticks(ctime_);
}

char PID::state() const {
  std::string text;
  Stat s;
  if (!read_path(dir() + "/stat", text)) ended();
  if (!parse_stat(text, s) || s.field(PROC_STAT_STATE).empty()) ended();
  return s.field(PROC_STAT_STATE).front();
}

std::vector<std::string> PID::cmdline() {
  if (!cmdline_) {
    std::string text;
    if (!read_path(dir() + "/cmdline", text)) ended();
    std::vector<std::string> words = split_nul(text);
    if (!is_running()) ended();
    cmdline_ = std::move(words);
  }
  return *cmdline_;
}

}  // namespace Halyard::Proc
