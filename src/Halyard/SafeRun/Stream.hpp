#pragma once
// What a child's standard stream may be connected to.

#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <variant>

#include "Halyard/IO/Callback/Write.hpp"

namespace Halyard::SafeRun {

/// A real descriptor, handed to the child as it is (the caller keeps it).
struct Fd {
  int fd;
};

/// An output stream: a descriptor for the child, or a callback-backed handle
/// (fd() == -1, owned by the caller) into which the output is copied as it
/// arrives. The same handle for stdout and stderr merges them in one pipe.
using Stream = std::variant<Fd, IO::Callback::Write*>;

/// Produces the child's input chunk by chunk; nothing means end of input.
using InputCallback = std::function<std::optional<std::string>()>;

/// What the child reads: nothing (/dev/null), text, a caller's text (read when
/// the child starts), a descriptor handed to the child, a stream copied in
/// chunks, or a callback feeding chunks.
using Input = std::variant<std::monostate, std::string, const std::string*, Fd, std::istream*, InputCallback>;

}  // namespace Halyard::SafeRun
