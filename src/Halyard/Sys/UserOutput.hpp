#pragma once
// Writing to the user's output: standard output, standard error, and the
// copy of standard output that --json writes its records to.
//
// A run must outlive that output. A pipe whose reader went away (`| head`), a
// terminal that hung up, a full disk behind a redirection or a reader that
// stopped reading must not end it, nor hold it up between the stop and the
// start of a restart. So a write here raises no signal (the tool ignores
// SIGPIPE), waits at most STALL_LIMIT seconds without progress, and fails
// quietly: once a write to a descriptor has failed, nothing more is written
// to it, nor to any other user output on the same file, so the output never
// goes on with pieces missing from its middle.
//
// A terminal that stopped being read (a dropped SSH session, Ctrl-S) holds a
// blocking write in the kernel however little is left to write, so every
// write that may wait is cut off at its deadline by the process's real-time
// interval timer and SIGALRM, which belong to this module: nothing else in
// the tool may use them. The shared file description is never made
// non-blocking: the caller's shell uses it too.
//
// Async-signal-safe throughout: the TERM handler writes the run record here.

#include <string_view>

namespace Halyard::Sys::UserOutput {

/// How long a write may make no progress before its output counts as dead
/// (a pipe nobody reads, a terminal held with Ctrl-S), in milliseconds.
/// Assignable by tests.
inline int STALL_LIMIT_MS = 5000;

/// Writes all of `data` to `fd`. False, with nothing written, when the
/// output had failed before; false when it fails now (it is then marked
/// failed). errno is left as it was.
bool write(int fd, std::string_view data) noexcept;

/// The error that made the output on `fd` fail (ETIMEDOUT for a stall), or 0
/// while it works.
int failure(int fd) noexcept;

/// Forgets every failure (tests).
void reset() noexcept;

}  // namespace Halyard::Sys::UserOutput
