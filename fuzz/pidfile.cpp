// PID files: the text parser and the reader of a real file.
#include <cstdint>
#include <cstdlib>

#include "Halyard/Proc/PidFile.hpp"
#include "Halyard/Proc/PidNumber.hpp"
#include "check.hpp"
#include "tmpdir.hpp"

namespace {

// The number the first line holds, when it is plain digits.
std::optional<long long> first_line_number(std::string_view text) {
  auto line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!fuzz::all_digits(line)) return std::nullopt;
  while (line.size() > 1 && line.front() == '0') line.remove_prefix(1);
  if (line.size() > 18) return std::nullopt;
  return std::stoll(std::string(line));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto pid = Halyard::Proc::parse_pid(in)) {
    fuzz::require_pid(*pid, "parse_pid out of range");
    fuzz::require(fuzz::all_digits(in), "parse_pid accepted more than digits", in);
  }
  auto pid = Halyard::Proc::parse_pidfile_text(in);
  if (pid) {
    fuzz::require_pid(*pid, "PID file number out of range");
    auto n = first_line_number(in);
    fuzz::require(n && *n == *pid, "PID is not the first line's number", in);
  }

  // The reader must agree with the text parser on the file's first 4 KiB (a
  // PID on a line of its own); no process is looked at for a PID out of range.
  const std::string path = fuzz::scratch_dir() + "/service.pid";
  fuzz::put_file(path, in);
  auto content = Halyard::Proc::PidFile::read(path);
  fuzz::require(content.error == 0, "PID file not read");
  if (content.pid) fuzz::require_pid(*content.pid, "read PID out of range");
  // A thread's process may be init itself: named in the message, never signalled.
  if (content.thread_of) fuzz::require(*content.thread_of >= 1, "thread group out of range");
  if (size < 4096 && !content.pid && !content.thread_of) fuzz::require(!pid, "reader lost the PID", in);
  return 0;
}
