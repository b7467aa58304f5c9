#pragma once
// Process numbers that come from outside the process (PID files, systemctl
// output, arguments) are claims. They are parsed here, once, straight into
// pid_t: a number that was checked in a wider type and narrowed afterwards
// can turn into -1 or 0, which kill() reads as "every process" or "my own
// process group".

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace Halyard::Proc {

/// The kernel's PID limit: every process number is below it. Tests point
/// this at a file of their own.
inline std::string PID_MAX_PATH = "/proc/sys/kernel/pid_max";

/// The largest limit the kernel allows (used when PID_MAX_PATH cannot be read).
inline constexpr pid_t PID_MAX_LIMIT = 4194304;

/// The current limit from PID_MAX_PATH (read on every call: it can be changed
/// at run time), or PID_MAX_LIMIT when it is unreadable or not a number.
pid_t pid_max();

/// A PID given as text: plain decimal digits only (no sign, no blanks, no
/// trailing text), from 2 (1 is init, 0 and below address groups) to below
/// pid_max(). Nothing for anything else.
std::optional<pid_t> parse_pid(std::string_view text);

/// The PID held by the text of a PID file: its first line, without the line
/// end ("\n" or "\r\n"), parsed by parse_pid.
std::optional<pid_t> parse_pidfile_text(std::string_view content);

}  // namespace Halyard::Proc
