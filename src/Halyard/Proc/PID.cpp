#include "Halyard/Proc/PID.hpp"

#include <sys/stat.h>

#include "Halyard/Exception.hpp"
#include "Halyard/PsParser.hpp"
#include "Halyard/PsParser/ProcFiles.hpp"
#include "Halyard/PsParser/SysInfo.hpp"
#include "Halyard/PwUtils.hpp"

namespace Halyard::Proc {
namespace {

using namespace PsParser::ProcFiles;

// The kernel's start time of the process: unlike the times of the /proc
// directory, which are those of a cached inode and may be renewed while the
// process lives, it never changes and differs for a reused PID.
std::optional<unsigned long long> start_ticks(const std::string& dir) {
  std::string text;
  Stat s;
  if (!read_path(dir + "/stat", text) || !parse_stat(text, s)) return std::nullopt;
  auto v = to_number(s.field(PROC_STAT_STARTTIME));
  if (!v || *v < 0) return std::nullopt;
  return static_cast<unsigned long long>(*v);
}

}  // namespace

PID::PID(const std::string& pid) {
  if (!PwUtils::is_all_digits(pid) || pid.size() > 10 || pid.find_first_not_of('0') == std::string::npos)
    throw Exception::create("InvalidParameter", {{"name", "pid"}, {"value", pid}});
  long long v = std::stoll(pid);
  if (v > 0x3fffffff) throw Exception::create("InvalidParameter", {{"name", "pid"}, {"value", pid}});
  pid_ = static_cast<pid_t>(v);
  auto t = start_ticks(dir());
  if (!t) ended();
  ctime_ = *t;
}

std::string PID::dir() const { return PsParser::PROC_PATH + "/" + std::to_string(pid_); }

void PID::ended() const { throw Exception::create("Process::Ended", {{"pid", pid_}}); }

bool PID::is_running() const {
  auto t = start_ticks(dir());
  return t && *t == ctime_;
}

uid_t PID::uid() {
  if (!uid_) {
    struct stat st {};
    if (::stat(dir().c_str(), &st) != 0) ended();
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
    std::vector<std::string> words;
    size_t start = 0;
    while (start < text.size()) {
      size_t nul = text.find('\0', start);
      if (nul == std::string::npos) nul = text.size();
      words.emplace_back(text, start, nul - start);
      start = nul + 1;
    }
    cmdline_ = std::move(words);
  }
  return *cmdline_;
}

}  // namespace Halyard::Proc
