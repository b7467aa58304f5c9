#pragma once
// The progress line that an output object leaves open ("Starting exim..."
// until "done" follows) belongs to the terminal, not to the object alone: a
// logger echo or a failure message written meanwhile to the same terminal
// would land in the middle of it. The object that leaves a line open
// registers here; every other writer asks for the line to be finished before
// it writes a line of its own.
//
// One line can be open at a time (there is one output object per run). Not
// thread-safe; the tool is single-threaded.

#include <functional>

namespace Halyard::Term::PendingLine {

/// `owner` left a line open on descriptor `fd`; `finish` ends it (writes the
/// owner's line end and updates the owner's line state). Replaces any line
/// registered before.
void opened(const void* owner, int fd, std::function<void()> finish);

/// `owner` ended its line (or is going away): nothing is pending for it any more.
void closed(const void* owner);

/// Before writing to `fd`: when a line is open on `fd`, or on a descriptor
/// that refers to the same open file or terminal, finish it. Answers whether
/// it did. A line that `writer` itself left open is not finished: the
/// writer's text continues it.
bool finish_before_write(int fd, const void* writer = nullptr);

/// True while a line is open.
bool pending();

}  // namespace Halyard::Term::PendingLine
