#include "Halyard/ReadMultipleFH.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>

#include "Halyard/Exception.hpp"

namespace Halyard {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int to_poll_ms(double seconds) {
  if (seconds <= 0) return 0;
  double ms = std::ceil(seconds * 1000.0);
  return ms > 2'000'000'000.0 ? 2'000'000'000 : static_cast<int>(ms);
}

// A complete write to a caller's descriptor. The per-read limit bounds how
// long an unwritable target may hold up the reading of the others.
void write_to_descriptor(int fd, std::string_view data, double read_timeout) {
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
    struct pollfd p {fd, POLLOUT, 0};
    int r = read_timeout > 0 ? ::poll(&p, 1, to_poll_ms(read_timeout)) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw Exception::create("IO::WriteTimeout", {{"fd", fd}, {"timeout", read_timeout}});
  }
}

struct Reading {
  int fd;
  std::string* text;           // the caller's text, or nullptr
  IO::ByteBuffer* own;         // else the reader's buffer
  const SafeRun::Stream* out;  // copy target, or nullptr
  bool open = true;
};

// One read of up to `chunk` bytes; answers read(2)'s result, errno kept.
ssize_t read_into(Reading& r, size_t chunk) {
  ssize_t n;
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
  if (n > 0) r.own->commit(static_cast<size_t>(n));
  return n;
}

void pass_on(const SafeRun::Stream& out, IO::ByteBuffer& buffer, double read_timeout) {
  if (buffer.empty()) return;
  if (auto* fd = std::get_if<SafeRun::Fd>(&out)) {
    write_to_descriptor(fd->fd, buffer.view(), read_timeout);
  } else {
    std::get<IO::Callback::Write*>(out)->print(buffer.view());
  }
  buffer.clear();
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
                               std::optional<Feed> feed) {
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

  size_t open = reading.size();
  double left = timeout;
  std::vector<struct pollfd> fds;
  while (open > 0 || (feeder && feeder->active())) {
    if (timeout > 0 && left <= 0) break;
    // The shorter of the overall time left and the per-read limit.
    double wait = -1;
    bool per_read = false;
    if (read_timeout > 0) {
      wait = read_timeout;
      per_read = true;
    }
    if (timeout > 0 && (wait < 0 || left < wait)) {
      wait = left;
      per_read = false;
    }
    fds.clear();
    for (const auto& r : reading)
      if (r.open) fds.push_back({r.fd, POLLIN, 0});
    if (feeder && feeder->active()) fds.push_back({feeder->fd(), POLLOUT, 0});

    auto t0 = Clock::now();
    int ready = ::poll(fds.data(), fds.size(), wait < 0 ? -1 : to_poll_ms(wait));
    if (timeout > 0) left -= seconds_since(t0);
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
      for (auto& r : reading) {
        if (!r.open || r.fd != p.fd) continue;
        ssize_t n = read_into(r, CHUNK);
        const int err = errno;
        if (n < 0 && err != EAGAIN && err != EWOULDBLOCK)
          throw Exception::create("IO::ReadError",
                                  {{"path", "descriptor " + std::to_string(r.fd)}, {"error", errno_text(err)}});
        if (n == 0) {
          r.open = false;
          --open;
        }
        if (r.out) pass_on(*r.out, *r.own, read_timeout);
      }
    }
  }
  finished_ = open == 0 && !(feeder && feeder->active());
  if (!finished_ && timed_out_ == 0 && timeout > 0 && left <= 0) timed_out_ = timeout;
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
