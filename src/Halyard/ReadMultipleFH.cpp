#include "Halyard/ReadMultipleFH.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>

#include "Halyard/Exception.hpp"
#include "Halyard/SafeRun/Children.hpp"

namespace Halyard {
namespace {

using Clock = std::chrono::steady_clock;

int to_poll_ms(double seconds) {
  if (seconds <= 0) return 0;
  double ms = std::ceil(seconds * 1000.0);
  return ms > 2'000'000'000.0 ? 2'000'000'000 : static_cast<int>(ms);
}

// A complete write to a caller's descriptor. The per-read limit bounds how
// long an unwritable target may hold up the reading of the others; the
// overall deadline bounds it too. Answers false when the deadline passed
// first.
bool write_to_descriptor(int fd, std::string_view data, double read_timeout,
                         std::optional<Clock::time_point> deadline) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      throw Exception::create("IO::WriteError",
                              {{"path", "descriptor " + std::to_string(fd)}, {"error", errno_text(errno)}});
    double wait = read_timeout > 0 ? read_timeout : 0;
    bool by_deadline = false;
    if (deadline && wait > 0) {
      const double left = std::chrono::duration<double>(*deadline - Clock::now()).count();
      if (left < wait) {
        wait = left;
        by_deadline = true;
      }
    }
    struct pollfd p {fd, POLLOUT, 0};
    int r = wait > 0 ? ::poll(&p, 1, to_poll_ms(wait)) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 && by_deadline) return false;
    if (r <= 0) throw Exception::create("IO::WriteTimeout", {{"fd", fd}, {"timeout", read_timeout}});
  }
  return true;
}

struct Reading {
  int fd;
  std::string* text;           // the caller's text, or nullptr
  IO::ByteBuffer* own;         // else the reader's buffer
  const SafeRun::Stream* out;  // copy target, or nullptr
  bool to_callback = false;    // the copy target is a callback, which may keep what it gets
  size_t passed = 0;           // bytes handed to that callback so far
  bool open = true;
  bool dropped = false;  // output beyond the capture limit was discarded
};

// One read of up to CHUNK bytes; answers read(2)'s result, errno kept.
// Beyond `limit` bytes of capture the data is read and dropped, so that a
// flooding child neither blocks on a full pipe nor fills the memory.
ssize_t read_into(Reading& r, size_t limit) {
  static char scratch[ReadMultipleFH::CHUNK];
  // Output copied to a descriptor is passed on after each read and never
  // piles up here. A callback may keep all it is given (the tool's own
  // in-memory sinks do), so it gets no more than a capture would.
  const size_t have = r.to_callback ? r.passed : r.text ? r.text->size() : r.own->size();
  const size_t room = r.out && !r.to_callback ? ReadMultipleFH::CHUNK : (have < limit ? limit - have : 0);
  const size_t chunk = std::min(room, ReadMultipleFH::CHUNK);
  ssize_t n;
  if (chunk == 0) {
    do n = ::read(r.fd, scratch, sizeof scratch);
    while (n < 0 && errno == EINTR);
    if (n > 0) r.dropped = true;
    return n;
  }
  if (r.text) {
    size_t old = r.text->size();
    r.text->resize(old + chunk);
    do n = ::read(r.fd, r.text->data() + old, chunk);
    while (n < 0 && errno == EINTR);
    const int err = errno;
    r.text->resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    errno = err;
    return n;
  }
  char* dst = r.own->prepare(chunk);
  do n = ::read(r.fd, dst, chunk);
  while (n < 0 && errno == EINTR);
  if (n > 0) {
    r.own->commit(static_cast<size_t>(n));
    if (r.to_callback) r.passed += static_cast<size_t>(n);
  }
  return n;
}

bool pass_on(const SafeRun::Stream& out, IO::ByteBuffer& buffer, double read_timeout,
             std::optional<Clock::time_point> deadline) {
  if (buffer.empty()) return true;
  if (auto* fd = std::get_if<SafeRun::Fd>(&out)) {
    if (!write_to_descriptor(fd->fd, buffer.view(), read_timeout, deadline)) return false;
  } else {
    std::get<IO::Callback::Write*>(out)->print(buffer.view());
  }
  buffer.clear();
  return true;
}

// Writes as much pending input as the pipe takes now. Answers false once the
// feed is over (input exhausted or the child closed its end).
class Feeder {
 public:
  explicit Feeder(ReadMultipleFH::Feed feed) : feed_(std::move(feed)) { Sys::set_nonblocking(feed_.fd.get(), true); }
  int fd() const { return feed_.fd.get(); }
  bool active() const { return static_cast<bool>(feed_.fd); }

  void pump() {
    for (;;) {
      if (pos_ == pending_.size()) {
        auto next = feed_.next ? feed_.next() : std::nullopt;
        if (!next) return finish();
        pending_ = std::move(*next);
        pos_ = 0;
        continue;  // zero-length chunks are skipped
      }
      ssize_t n = ::write(feed_.fd.get(), pending_.data() + pos_, pending_.size() - pos_);
      if (n >= 0) {
        pos_ += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EPIPE) return finish();  // the child closed its input
      throw Exception::create("IO::ChildInputWriteError", {{"length", pending_.size() - pos_},
                                                           {"command", feed_.command},
                                                           {"error", errno_text(errno)}});
    }
  }

 private:
  void finish() {
    pending_.clear();
    pos_ = 0;
    feed_.fd.reset();
  }
  ReadMultipleFH::Feed feed_;
  std::string pending_;
  size_t pos_ = 0;
};

}  // namespace

ReadMultipleFH::ReadMultipleFH(std::vector<Source> sources, double timeout, double read_timeout,
                               std::optional<Feed> feed, size_t capture_limit,
                               std::optional<WriterEnd> writer_end) {
  std::vector<Reading> reading;
  for (auto& s : sources) {
    Sys::set_nonblocking(s.fd, true);
    Kept& kept = buffers_[s.fd];
    Reading r{s.fd, nullptr, &kept.own, nullptr};
    if (s.target) {
      if (auto* text = std::get_if<std::string*>(&*s.target)) {
        r.text = kept.text = *text;
        r.own = nullptr;
      } else {
        r.out = &std::get<SafeRun::Stream>(*s.target);
        r.to_callback = std::holds_alternative<IO::Callback::Write*>(*r.out);
        kept.copied = true;
      }
    }
    reading.push_back(r);
  }
  std::optional<Feeder> feeder;
  if (feed) {
    feeder.emplace(std::move(*feed));
    feeder->pump();
  }

  // The overall limit is a deadline on the clock: time spent reading and
  // passing output on counts as much as time spent waiting, so a child that
  // floods its output cannot outlast it.
  std::optional<Clock::time_point> deadline;
  if (timeout > 0)
    deadline = SafeRun::Children::deadline_in(timeout);
  size_t open = reading.size();
  std::vector<struct pollfd> fds;
  bool expired = false;
  const int end_fd = writer_end ? writer_end->fd : -1;
  while (!expired && (open > 0 || (feeder && feeder->active()))) {
    double left = 0;
    if (deadline) {
      left = std::chrono::duration<double>(*deadline - Clock::now()).count();
      if (left <= 0) {
        timed_out_ = timeout;
        break;
      }
    }
    // The shorter of the overall time left and the per-read limit.
    double wait = -1;
    bool per_read = false;
    if (read_timeout > 0) {
      wait = read_timeout;
      per_read = true;
    }
    if (deadline && (wait < 0 || left < wait)) {
      wait = left;
      per_read = false;
    }
    fds.clear();
    for (const auto& r : reading)
      if (r.open) fds.push_back({r.fd, POLLIN, 0});
    if (feeder && feeder->active()) fds.push_back({feeder->fd(), POLLOUT, 0});
    if (end_fd >= 0 && !writer_ended_) fds.push_back({end_fd, POLLIN, 0});

    int ready = ::poll(fds.data(), fds.size(), wait < 0 ? -1 : to_poll_ms(wait));
    if (ready == 0) {
      timed_out_ = per_read ? read_timeout : timeout;
      break;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw Exception::create("SystemCallFailed", {{"call", "poll"}, {"error", errno_text(errno)}});
    }
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (feeder && p.fd == feeder->fd() && (p.events & POLLOUT)) {
        feeder->pump();
        continue;
      }
      if (p.fd == end_fd && !writer_ended_) {
        // The rest of the output gets the grace, within the overall limit.
        writer_ended_ = true;
        const auto after = SafeRun::Children::deadline_in(std::max(writer_end->grace, 0.0));
        if (!deadline || after < *deadline) deadline = after;
        continue;
      }
      for (auto& r : reading) {
        if (!r.open || r.fd != p.fd) continue;
        ssize_t n = read_into(r, capture_limit);
        const int err = errno;
        if (n < 0 && err != EAGAIN && err != EWOULDBLOCK)
          throw Exception::create("IO::ReadError",
                                  {{"path", "descriptor " + std::to_string(r.fd)}, {"error", errno_text(err)}});
        if (n == 0) {
          r.open = false;
          --open;
        }
        if (r.dropped) buffers_[r.fd].dropped = true;
        if (r.out && !pass_on(*r.out, *r.own, read_timeout, deadline)) expired = true;
      }
    }
    if (expired) timed_out_ = timeout;
  }
  finished_ = open == 0 && !(feeder && feeder->active());
  if (!finished_ && timed_out_ == 0 && deadline && Clock::now() >= *deadline) timed_out_ = timeout;
  // Output cut short after its writer ended is no limit that expired.
  if (writer_ended_) timed_out_ = 0;
}

bool ReadMultipleFH::dropped(int fd) const {
  auto it = buffers_.find(fd);
  return it != buffers_.end() && it->second.dropped;
}

std::optional<std::string_view> ReadMultipleFH::get_buffer(int fd) const {
  auto it = buffers_.find(fd);
  if (it == buffers_.end() || it->second.copied) return std::nullopt;
  if (it->second.text) return std::string_view(*it->second.text);
  return it->second.own.view();
}

IO::ByteBuffer ReadMultipleFH::take_buffer(int fd) {
  auto it = buffers_.find(fd);
  if (it == buffers_.end() || it->second.copied) return {};
  return std::move(it->second.own);
}

}  // namespace Halyard
