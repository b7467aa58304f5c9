#pragma once
// Warnings that the tool writes straight to standard error, outside the
// logger (a file it could not create, a lock it could not release): they
// share the terminal with the progress line of the output object and quote
// paths and names that others chose.

#include <string_view>

namespace Halyard::Term {

/// Writes `text` as one line to standard error: a progress line left open
/// on the same terminal is ended first, control characters are shown (a
/// newline too: one warning, one line), and the line end is added. Write
/// errors are ignored and errno is kept: a warning never fails the caller.
void warning(std::string_view text);

}  // namespace Halyard::Term
