#pragma once
// Creating directories with exactly the mode asked for.

#include <sys/types.h>

#include <string>

namespace Halyard::SafeDir::MK {

/// Creates `dir` and any missing parent with `mode`, whatever the file
/// creation mask: every directory made here is opened without following
/// links right after its creation and gets its mode with fchmod, so a link
/// planted in its place is refused rather than followed. Directories that
/// already exist are used as they are and keep their mode. Answers true when
/// `dir` is a directory at the end; false with errno set otherwise (ENOTDIR
/// or EEXIST when something else is in the way). Never throws.
bool safemkdir(const std::string& dir, mode_t mode = 0700);

}  // namespace Halyard::SafeDir::MK
