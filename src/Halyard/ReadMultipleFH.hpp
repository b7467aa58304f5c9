#pragma once
// Draining several descriptors at once, with an overall and a per-read time
// limit. Readiness is awaited with poll(2), so a writer that fills one pipe
// while another is empty never blocks the others.
//
// The reader can also feed one descriptor (a child's input) in the same
// loop, so that a child that writes output before it has read all of its
// input cannot deadlock against the tool.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Halyard/IO/ByteBuffer.hpp"
#include "Halyard/SafeRun/Stream.hpp"
#include "Halyard/Sys/Fd.hpp"

namespace Halyard {

class ReadMultipleFH {
 public:
  static constexpr double DEFAULT_TIMEOUT = 600;
  static constexpr double DEFAULT_READ_TIMEOUT = 0;
  static constexpr size_t CHUNK = 131072;
  /// Most bytes kept of one captured source (128 MiB), and most bytes handed
  /// to one callback target. Output beyond it is still read, so the writer is
  /// not held up, but dropped: a child that floods its output must not fill
  /// the tool's memory before a limit ends it. Descriptor targets are not
  /// limited: nothing piles up in the tool.
  static constexpr size_t CAPTURE_LIMIT = size_t{128} << 20;

  /// Where a descriptor's data goes: a caller's text (appended to), or an
  /// output stream to which everything is copied as it is read.
  using Target = std::variant<std::string*, SafeRun::Stream>;

  struct Source {
    int fd;
    std::optional<Target> target;  // nothing: a buffer of the reader's own
  };

  /// Input fed while reading: `fd` is written from the chunks of `next`
  /// and closed (by the reader) once `next` answers nothing. A child closing
  /// its end stops the feeding without an error.
  struct Feed {
    Sys::UniqueFd fd;
    SafeRun::InputCallback next;
    std::string command;  // for error messages
  };

  /// The writers' own end: `fd` becomes readable when the process that
  /// writes the sources ends (a pidfd). From then on the reader waits at
  /// most `grace` seconds more for the sources to close: what that process
  /// left running may hold them open for ever.
  struct WriterEnd {
    int fd;
    double grace;
  };

  /// Reads until every source reached end of file or a limit expired
  /// (limits in seconds, 0 = none). The overall limit is a deadline for the
  /// whole call, reading and passing on included; the per-read limit bounds
  /// each wait for output. Sources become non-blocking. Read errors
  /// throw IO::ReadError, feed errors IO::ChildInputWriteError, and a
  /// descriptor target that stays unwritable IO::WriteTimeout.
  /// With `writer_end`, reading also stops `grace` seconds after the writer
  /// ended; that is no time-out.
  ReadMultipleFH(std::vector<Source> sources, double timeout = DEFAULT_TIMEOUT,
                 double read_timeout = DEFAULT_READ_TIMEOUT, std::optional<Feed> feed = std::nullopt,
                 size_t capture_limit = CAPTURE_LIMIT, std::optional<WriterEnd> writer_end = std::nullopt);

  /// The text read from `fd` (the caller's text for sources given one);
  /// nothing for sources copied to an output stream.
  std::optional<std::string_view> get_buffer(int fd) const;
  /// Moves out the reader's own buffer for `fd` (empty for sources with a
  /// target), so that large captures are not copied.
  IO::ByteBuffer take_buffer(int fd);
  /// 1 when every source reached end of file.
  int did_finish() const { return finished_ ? 1 : 0; }
  /// The limit that expired, or 0.
  double timed_out() const { return timed_out_; }
  /// True when the writer (see WriterEnd) was seen to end.
  bool writer_ended() const { return writer_ended_; }
  /// True when output of `fd` beyond the capture limit was dropped (captured
  /// or headed for a callback).
  bool dropped(int fd) const;

 private:
  struct Kept {
    std::string* text = nullptr;  // the caller's
    IO::ByteBuffer own;
    bool copied = false;
    bool dropped = false;
  };
  std::map<int, Kept> buffers_;
  bool finished_ = false;
  double timed_out_ = 0;
  bool writer_ended_ = false;
};

}  // namespace Halyard
