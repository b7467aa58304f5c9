/*
 * Resets a child's OOM score adjustment and execution domain, and decides whether this process is
 * too restricted to start daemons. cannot_undo() reads this process's status text and that of the
 * boot process and parses the capability bounding set and NoNewPrivs from each. It passes both to
 * refusal(), which names every capability the boot process has and this one lacks. When the boot
 * process's set is unreadable, a full set up to the kernel's last capability is assumed instead.
 */
#include "Halyard/Inherited.hpp"

#include <fcntl.h>
#include <sys/personality.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "Halyard/Exception.hpp"
#include "Halyard/FileUtils/Read.hpp"
#include "Halyard/Sys/Fd.hpp"

namespace Halyard::Inherited {
namespace {

// The kernel's capability numbers, in order.
constexpr std::array<std::string_view, 41> CAPABILITIES = {
    "chown",          "dac_override",     "dac_read_search", "fowner",      "fsetid",       "kill",
    "setgid",         "setuid",           "setpcap",         "linux_immutable", "net_bind_service",
    "net_broadcast",  "net_admin",        "net_raw",         "ipc_lock",    "ipc_owner",    "sys_module",
    "sys_rawio",      "sys_chroot",       "sys_ptrace",      "sys_pacct",   "sys_admin",    "sys_boot",
    "sys_nice",       "sys_resource",     "sys_time",        "sys_tty_config", "mknod",     "lease",
    "audit_write",    "audit_control",    "setfcap",         "mac_override", "mac_admin",   "syslog",
    "wake_alarm",     "block_suspend",    "audit_read",      "perfmon",     "bpf",          "checkpoint_restore"};

// The value of the line "Name:\tVALUE" of a status text, blanks trimmed.
std::optional<std::string_view> field(std::string_view text, std::string_view name) {
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    // A line matches only when the name is followed directly by ':', so "CapBnd" does not match
    // "CapBndX:".
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return line;
  }
  return std::nullopt;
}

// Text without a sign, base prefix or blank, all of it used.
template <typename T>
std::optional<T> number(std::string_view text, int base) {
  T value{};
  // More than 16 characters is refused; 16 hex digits already span a uint64_t.
  if (text.empty() || text.size() > 16) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be consumed: "12abc" in base 10 stops at 'a' and is refused.
  if (ec != std::errc() || end != text.data() + text.size() || text.front() == '-' || text.front() == '+')
    return std::nullopt;
  return value;
}

// A failed write of the report is ignored.
void report(int fd, const std::string& line) { (void)Sys::write_all(fd, line + "\n"); }

}  // namespace

int reset_in_child(int report_fd) {
  int failed = 0;
  // No O_CREAT: the file is the kernel's, and only it may be written.
  const int fd = ::open(OOM_SCORE_ADJ_FILE.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  // O_NOFOLLOW makes the open fail on a symbolic link; that failure and a short write are reported
  // the same way.
  if (fd < 0 || ::write(fd, "0", 1) != 1) {
    // errno is captured at once; a later failure of personality() overwrites it, so the result is
    // the last error, or 0 when both steps worked.
    failed = errno;
    report(report_fd, "The system failed to reset the OOM score adjustment to 0 (\"" + OOM_SCORE_ADJ_FILE +
                          "\"): " + errno_text(failed));
  }
  if (fd >= 0) ::close(fd);
  if (::personality(PER_LINUX) == -1) {
    failed = errno;
    report(report_fd, "The system failed to reset the execution domain to Linux without flags: " + errno_text(failed));
  }
  return failed;
}

Status parse_status(std::string_view text) {
  Status out;
  if (auto v = field(text, "CapBnd")) out.cap_bounding = number<uint64_t>(*v, 16);
  // Only "0" or "1" set the field; any other text leaves it unknown.
  if (auto v = field(text, "NoNewPrivs"); v && (*v == "0" || *v == "1")) out.no_new_privs = *v == "1";
  return out;
}

std::string capability_name(unsigned number) {
  // Numbers past the table are named by number, e.g. "capability 41".
  if (number < CAPABILITIES.size()) return "cap_" + std::string(CAPABILITIES[number]);
  return "capability " + std::to_string(number);
}

std::optional<std::string> refusal(const Status& own, const Status& boot) {
  std::string what;
  if (own.cap_bounding && boot.cap_bounding) {
    // Bits the boot process has and this one lacks: boot 0x3 and own 0x1 leave bit 1, named
    // cap_dac_override.
    const uint64_t missing = *boot.cap_bounding & ~*own.cap_bounding;
    std::string names;
    for (unsigned n = 0; n < 64; ++n)
      if (missing & (uint64_t{1} << n)) names += (names.empty() ? "" : ", ") + capability_name(n);
    if (!names.empty())
      what = "its capability bounding set lacks " + names + ", which a service started at boot has";
  }
  // An unknown NoNewPrivs counts as unset on either side.
  if (own.no_new_privs.value_or(false) && !boot.no_new_privs.value_or(false))
    what += std::string(what.empty() ? "" : "; ") +
            "it runs with no-new-privileges set (NoNewPrivs), which a service started at boot does not";
  // No missing capability and no extra NoNewPrivs: nothing to refuse.
  if (what.empty()) return std::nullopt;
  return "This run cannot give a daemon what a service started at boot gets: " + what +
         ". A daemon started now would inherit it and no process can give it back; nothing was stopped or " +
         "started. Run it again from a root shell without these restrictions (not under setpriv or capsh, nor " +
         "from a unit with CapabilityBoundingSet= or NoNewPrivileges=).";
}

std::optional<std::string> cannot_undo() {
  const auto own_file = FileUtils::read_regular_file(OWN_STATUS_FILE, 1 << 16);
  if (own_file.status != FileUtils::ReadResult::Ok) return std::nullopt;  // unknown: nothing to refuse on
  const Status own = parse_status(own_file.content);
  Status boot;
  if (const auto init = FileUtils::read_regular_file(INIT_STATUS_FILE, 1 << 16);
      init.status == FileUtils::ReadResult::Ok)
    boot = parse_status(init.content);
  // Without the boot process's set, every capability up to the last one the kernel reports is
  // assumed.
  if (!boot.cap_bounding) {
    const auto last = FileUtils::read_regular_file(CAP_LAST_CAP_FILE, 64);
    // Both arms a view: a ternary of a string and a literal would make a
    // temporary string, and the view would outlive it.
    std::string_view text =
        last.status == FileUtils::ReadResult::Ok ? std::string_view(last.content) : std::string_view();
    if (text.ends_with('\n')) text.remove_suffix(1);
    // Shifting by 64 is undefined, so 63 gets all bits directly; for 40 the mask is (1 << 41) - 1,
    // which has 41 bits set.
    if (const auto n = number<unsigned>(text, 10); n && *n < 64)
      boot.cap_bounding = *n == 63 ? ~uint64_t{0} : (uint64_t{1} << (*n + 1)) - 1;
  }
  // A boot process whose NoNewPrivs is unknown is treated as not having it.
  if (!boot.no_new_privs) boot.no_new_privs = false;
  return refusal(own, boot);
}

}  // namespace Halyard::Inherited
