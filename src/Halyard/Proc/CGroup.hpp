#pragma once
// The processes of a control group, read from the cgroup file system. A
// systemd unit is at rest only when its group holds no process any more: a
// unit can be "failed" or "inactive" while a process that ignored the stop
// runs on in its group.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Halyard::Proc::CGroup {

/// Where the hierarchies that systemd tracks its units in are mounted, tried
/// in this order (the unified hierarchy, the unified hierarchy of a hybrid
/// layout, the named hierarchy of a legacy one). Tests point these at
/// directories of their own.
inline std::vector<std::string> ROOTS = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd"};

/// Bounds of one read: sub-groups looked at, and bytes of one cgroup.procs.
inline constexpr size_t MAX_GROUPS = 256;
inline constexpr size_t MAX_PROCS_BYTES = 65536;

/// The processes of `group` (a path below the hierarchy's root, as systemd's
/// ControlGroup property gives it) and of its sub-groups, in the order read.
/// Empty when `group` is empty or exists in no hierarchy (systemd removes the
/// group of a unit once it is empty). Nothing when the group is not a clean
/// absolute path or exists but could not be read: then it is not known
/// whether processes are left.
std::optional<std::vector<pid_t>> processes(const std::string& group);

/// The group systemd tracks a process in, from the text of its
/// /proc/PID/cgroup: the path of the named "systemd" hierarchy (a legacy or
/// hybrid layout), else of the unified one ("0::"). Nothing when neither is
/// listed.
std::optional<std::string> tracked_group(std::string_view proc_cgroup_text);

/// Where the per-process files are read from (PROC_ROOT/PID/cgroup); tests
/// point it at a directory of their own.
inline std::string PROC_ROOT = "/proc";

/// Whether the process `pid` lies in `group` (systemd's ControlGroup of a
/// unit) or one of its sub-groups, by PROC_ROOT/PID/cgroup. Nothing when that cannot be known: no group given, a group
/// that is not a clean absolute path, or a file that cannot be read or lists
/// no tracked group.
std::optional<bool> holds(const std::string& group, pid_t pid);

}  // namespace Halyard::Proc::CGroup
