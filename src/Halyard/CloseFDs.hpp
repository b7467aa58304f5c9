#pragma once
// Closing a process's inherited descriptors before it executes another
// program, so that a daemon holds no file, pipe or lock of the tool.

#include <vector>

namespace Halyard::CloseFDs {

/// Closes every descriptor above standard error except those in `keep`.
/// Meant for a freshly forked child just before exec; never fails (a
/// descriptor that cannot be closed is left as it is).
void fast_closefds(const std::vector<int>& keep = {});

}  // namespace Halyard::CloseFDs
