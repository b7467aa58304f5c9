/*
 * Finds which processes hold a flock on an open file by reading the kernel's lock table at
 * PROC_PATH/locks. holders_of stats the descriptor, reads and parses the table into Entry values,
 * and keeps held FLOCK entries whose major, minor and inode match. When none match, it matches the
 * inode alone. Each candidate other than the calling process is kept only if has_open finds a
 * descriptor of its own on the same device and inode.
 */
#include "Halyard/Proc/Locks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "Halyard/Proc/PidNumber.hpp"
#include "Halyard/PsParser.hpp"
#include "Halyard/PsParser/ProcFiles.hpp"

namespace Halyard::Proc::Locks {
namespace {

// Splits at runs of spaces and tabs, so no empty word is produced: "1:  FLOCK\tADVISORY" gives
// three words.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Succeeds only when the whole text is consumed and fits T: "12x" fails, and so does a value too
// large for T.
template <class T>
bool number(std::string_view text, int base, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

bool hex_digits(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// "MAJOR:MINOR:INODE", major and minor in hex, the inode in decimal.
bool device_and_inode(std::string_view text, Entry& e) {
  const size_t a = text.find(':');
  if (a == std::string_view::npos) return false;
  const size_t b = text.find(':', a + 1);
  if (b == std::string_view::npos) return false;
  // For "08:01:1234" this gives major 8, minor 1 and inode 1234; a third colon would leave
  // "1234:5" as the inode text, which fails.
  const auto maj = text.substr(0, a), min = text.substr(a + 1, b - a - 1), ino = text.substr(b + 1);
  if (!hex_digits(maj) || !hex_digits(min)) return false;
  return number(maj, 16, e.major) && number(min, 16, e.minor) && number(ino, 10, e.inode);
}

// Keeps the first occurrence of each PID, so the result stays in table order.
std::vector<pid_t> unique(std::vector<pid_t> pids) {
  std::vector<pid_t> out;
  for (pid_t p : pids)
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  return out;
}

}  // namespace

std::vector<Entry> parse(std::string_view text) {
  std::vector<Entry> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // Without a newline the rest is the last line and text becomes empty, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto w = words(line);
    // "ID: [->] TYPE MODE ACCESS PID MAJ:MIN:INODE START END"
    if (w.size() < 6 || !w[0].ends_with(':')) continue;
    Entry e;
    size_t i = 1;
    if (w[i] == "->") {
      e.waiting = true;
      ++i;
    }
    // After the optional "->", five words must follow: type, mode, access, PID and device/inode.
    // START and END are never read.
    if (w.size() < i + 5) continue;
    e.type = std::string(w[i]);
    // An entry whose PID does not parse (such as -1) is still kept, but the holder searches skip
    // it.
    e.pid = parse_pid(w[i + 3]);
    if (!device_and_inode(w[i + 4], e)) continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<pid_t> flock_holders(const std::vector<Entry>& entries, unsigned major, unsigned minor,
                                 unsigned long long inode) {
  std::vector<pid_t> out;
  for (const auto& e : entries)
    if (e.type == "FLOCK" && !e.waiting && e.pid && e.major == major && e.minor == minor && e.inode == inode)
      out.push_back(*e.pid);
  return unique(std::move(out));
}

std::vector<pid_t> flock_holders_any_device(const std::vector<Entry>& entries, unsigned long long inode) {
  std::vector<pid_t> out;
  for (const auto& e : entries)
    if (e.type == "FLOCK" && !e.waiting && e.pid && e.inode == inode) out.push_back(*e.pid);
  return unique(std::move(out));
}

bool has_open(pid_t pid, dev_t dev, ino_t inode) {
  const std::string fd_dir = PsParser::PROC_PATH + "/" + std::to_string(pid) + "/fd";
  const int dfd = ::open(fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return false;
  }
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and "..", which are not descriptors.
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    // Follows the descriptor's link to the open file itself (never blocks:
    // stat opens nothing).
    if (::fstatat(dfd, e->d_name, &st, 0) == 0 && st.st_dev == dev && st.st_ino == inode) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::vector<pid_t> holders_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  std::string text;
  if (!PsParser::ProcFiles::read_path(PsParser::PROC_PATH + "/locks", text)) return {};
  const auto entries = parse(text);
  auto candidates = flock_holders(entries, ::major(st.st_dev), ::minor(st.st_dev), st.st_ino);
  // Falls back to the inode alone when the table's device numbers differ from those fstat gives;
  // has_open then confirms each match.
  if (candidates.empty()) candidates = flock_holders_any_device(entries, st.st_ino);
  const pid_t self = ::getpid();
  std::vector<pid_t> out;
  // The calling process is never reported, even when it holds the lock itself.
  for (pid_t p : candidates)
    if (p != self && has_open(p, st.st_dev, st.st_ino)) out.push_back(p);
  return out;
}

}  // namespace Halyard::Proc::Locks
