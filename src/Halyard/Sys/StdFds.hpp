#pragma once
// Standard descriptors at start-up.

namespace Halyard::Sys {

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Must run
/// before anything else opens a file: a run started with standard output
/// closed would otherwise get its lock file or log as descriptor 1 and write
/// the user's output into it. Answers 0, or the errno of a failed open (the
/// caller can then only give up quietly).
int open_closed_std_descriptors() noexcept;

}  // namespace Halyard::Sys
