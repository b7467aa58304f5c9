/*
 * Tests for ReadMultipleFH, which reads several pipe descriptors until each reaches end of file or
 * a time limit runs out. Each source either keeps its bytes in a buffer, appends them to a
 * caller's string, or passes them on to a callback or a descriptor. A capture limit bounds what is
 * kept or handed to a callback. An optional feed writes input into a pipe while the reading goes
 * on.
 */
#include "Halyard/ReadMultipleFH.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "Halyard/Sys/Fd.hpp"

using Halyard::ReadMultipleFH;
using Halyard::Sys::make_pipe;

namespace {
// Elapsed wall time since t0, on the steady clock so that clock changes cannot skew it; used to
// check that a timed-out read returned soon after its limit.
double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

TEST(ReadMultipleFH, ReadsEverySourceToEndAndCopiesToTargets) {
  auto a = make_pipe(), b = make_pipe(), c = make_pipe();
  std::string mine = "kept:";
  std::string copied;
  Halyard::IO::Callback::Write sink([&](std::string_view d) { copied.append(d); });
  ASSERT_EQ(Halyard::Sys::write_all(a.write.get(), "alpha"), 0);
  ASSERT_EQ(Halyard::Sys::write_all(b.write.get(), "beta"), 0);
  ASSERT_EQ(Halyard::Sys::write_all(c.write.get(), "gamma"), 0);
  // Closing every write end lets each source reach end of file once its bytes are drained; without
  // this, did_finish could not be 1.
  a.write.reset();
  b.write.reset();
  c.write.reset();
  // Three targets: a has none and keeps its own buffer; b appends to mine, which already holds
  // "kept:", so its buffer reads "kept:beta"; c streams to the callback and keeps no buffer
  // (nullopt).
  ReadMultipleFH r({{a.read.get(), std::nullopt},
                    {b.read.get(), ReadMultipleFH::Target(&mine)},
                    {c.read.get(), ReadMultipleFH::Target(Halyard::SafeRun::Stream(&sink))}},
                   5, 1);
  EXPECT_EQ(r.did_finish(), 1);
  EXPECT_EQ(r.timed_out(), 0);
  EXPECT_EQ(r.get_buffer(a.read.get()), "alpha");
  EXPECT_EQ(r.get_buffer(b.read.get()), "kept:beta");
  EXPECT_EQ(mine, "kept:beta");
  EXPECT_EQ(r.get_buffer(c.read.get()), std::nullopt);
  EXPECT_EQ(r.take_buffer(a.read.get()).view(), "alpha");
  EXPECT_EQ(copied, "gamma");
}

// Output handed to a callback was never bounded: the tool's own in-memory
// sinks kept all of it. A callback now gets no more than a capture keeps; a
// descriptor target keeps nothing in the tool and gets everything.
TEST(ReadMultipleFH, CallbackTargetsGetNoMoreThanTheCaptureLimit) {
  const std::string text(1000, 'x');
  auto captured = make_pipe(), to_callback = make_pipe(), to_fd = make_pipe(), fd_target = make_pipe();
  std::string copied;
  Halyard::IO::Callback::Write sink([&](std::string_view d) { copied.append(d); });
  for (auto* p : {&captured, &to_callback, &to_fd}) {
    ASSERT_EQ(Halyard::Sys::write_all(p->write.get(), text), 0);
    p->write.reset();
  }
  // With a capture limit of 100, the captured source keeps 100 of its 1000 bytes and is marked
  // dropped. The callback receives the same first 100. The descriptor target gets all 1000 and is
  // not marked dropped.
  ReadMultipleFH r({{captured.read.get(), std::nullopt},
                    {to_callback.read.get(), ReadMultipleFH::Target(Halyard::SafeRun::Stream(&sink))},
                    {to_fd.read.get(), ReadMultipleFH::Target(Halyard::SafeRun::Stream(
                                           Halyard::SafeRun::Fd{fd_target.write.get()}))}},
                   5, 1, std::nullopt, 100);
  EXPECT_EQ(r.did_finish(), 1);
  EXPECT_EQ(r.get_buffer(captured.read.get())->size(), 100u);
  EXPECT_TRUE(r.dropped(captured.read.get()));
  EXPECT_EQ(copied, text.substr(0, 100));
  EXPECT_TRUE(r.dropped(to_callback.read.get()));
  EXPECT_FALSE(r.dropped(to_fd.read.get()));
  // Closing the write end keeps the read below from blocking if nothing had arrived; a single read
  // of up to 2000 bytes must then return exactly 1000.
  fd_target.write.reset();
  std::string through_fd(2000, '\0');
  EXPECT_EQ(::read(fd_target.read.get(), through_fd.data(), through_fd.size()), 1000);
}

TEST(ReadMultipleFH, TheShorterLimitIsTheOneReported) {
  struct Case {
    double timeout, read_timeout, expired;
  } cases[] = {{5, 0.2, 0.2}, {0.3, 0, 0.3}, {0.2, 5, 0.2}};
  for (const auto& c : cases) {
    auto p = make_pipe();  // write end stays open: no end of file
    auto t0 = std::chrono::steady_clock::now();
    ReadMultipleFH r({{p.read.get(), std::nullopt}}, c.timeout, c.read_timeout);
    EXPECT_EQ(r.did_finish(), 0);
    EXPECT_DOUBLE_EQ(r.timed_out(), c.expired) << c.timeout << "/" << c.read_timeout;
    EXPECT_LT(seconds(t0), c.expired + 1.0);
  }
}

TEST(ReadMultipleFH, FeedsInputWhileReading) {
  // The "child" here is this process: one pipe carries the feed, read back
  // through the same reader.
  auto in = make_pipe();
  int in_read = in.read.get();
  std::string big(300000, 'x');
  int chunks = 0;
  // The feed owns the write end of the same pipe that is being read and supplies 300000 bytes
  // twice, then nullopt. did_finish of 1 needs end of file on in_read, so the fed write end must
  // be closed after the nullopt; all 600000 bytes must come back.
  ReadMultipleFH r({{in_read, std::nullopt}}, 5, 0,
                   ReadMultipleFH::Feed{std::move(in.write),
                                        [&]() -> std::optional<std::string> {
                                          if (chunks++ < 2) return big;
                                          return std::nullopt;
                                        },
                                        "self"});
  EXPECT_EQ(r.did_finish(), 1);
  EXPECT_EQ(r.get_buffer(in_read)->size(), 600000u);
  EXPECT_EQ(r.get_buffer(in_read)->find_first_not_of('x'), std::string_view::npos);
}
