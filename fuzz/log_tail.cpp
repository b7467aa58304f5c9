// The tails of log files: at most the lines asked for, each a whole line of
// the file's end, newest first.
#include <cstdint>

#include "Halyard/Services/Log.hpp"
#include "check.hpp"
#include "tmpdir.hpp"

namespace Log = Halyard::Services::Log;

namespace {
// Splits at '\n' and drops the newlines; a final line without one is kept, and a trailing newline
// adds no empty entry. For example "a\n\nb" gives "a", "", "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string path = fuzz::scratch_dir() + "/messages";
  fuzz::put_file(path, in);

  Log::LogSource source;
  source.path = path;
  source.read_bytes = 200;
  source.max_messages = 4;
  std::string text;
  auto [ok, errors] = Log::_read_log(text, source);
  if (!ok) return 0;
  const auto got = lines_of(text);
  fuzz::require(got.size() <= source.max_messages, "more lines than asked for", text);
  // The last read_bytes (200) bytes of the input, or all of it when shorter.
  const std::string_view tail = in.substr(in.size() > source.read_bytes ? in.size() - source.read_bytes : 0);
  size_t before = std::string_view::npos;  // newest first: each line lies before the previous one
  for (auto line : got) {
    fuzz::require(!line.empty(), "empty line kept", text);
    // Searches back from just before the previous match, so each newer line must lie earlier in
    // the tail.
    const size_t at = tail.rfind(line, before == std::string_view::npos ? tail.size() : before);
    fuzz::require(at != std::string_view::npos, "line not from the file's end, in order", text);
    before = at == 0 ? 0 : at - 1;
  }

  // A separate reader asked for 3 lines; only its count is checked.
  auto [tail_ok, last] = Log::fetch_log_tail(path, 3);
  if (tail_ok) fuzz::require(lines_of(last).size() <= 3, "more tail lines than asked for", last);
  return 0;
}
