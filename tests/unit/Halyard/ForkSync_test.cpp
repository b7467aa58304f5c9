/*
 * Tests ForkSync, which runs a callback in a forked child and brings its JSON result or failure
 * back to the parent. A returned array arrives unchanged, and a single value is wrapped in a
 * one-element array. A plain exception becomes its message text. A Halyard::Exception is rebuilt
 * as an UntrustedException carrying its scalar parameters as metadata. A thrown JSON object is
 * kept as structured data.
 */
#include "Halyard/ForkSync.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <stdexcept>

#include "Halyard/ForkAsync.hpp"
#include "Halyard/Global.hpp"
#include "Halyard/Logger.hpp"
#include "TestUtil.hpp"

using Halyard::ForkSync;
using json = nlohmann::json;

class ForkSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Halyard::Logger::STD_LOG_FILE = tmp / "error_log";
    Halyard::ForkAsync::no_warn = true;
  }
  void TearDown() override {
    Halyard::ForkAsync::no_warn = false;
    // waitpid with WNOHANG answers -1 here when the process has no children left. So a child that
    // ForkSync did not reap fails the test.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  }
  halyard_test::TempDir tmp;
  // Capturing fd 2 keeps the children's failure reports out of the test output.
  halyard_test::CaptureFd err{2};
};

TEST_F(ForkSyncTest, ReturnListRoundTrips) {
  ForkSync r([] { return json::array({1, 2, 3}); });
  EXPECT_EQ(r.get_return(), json::array({1, 2, 3}));
  EXPECT_EQ(r.had_error(), 0);
  EXPECT_EQ(r.CHILD_ERROR(), 0);
  EXPECT_FALSE(r.exception());
  EXPECT_GT(r.pid(), 0);

  EXPECT_EQ(ForkSync::do_in_child([] { return json::array({1, 2, 3}); }), json::array({1, 2, 3}));
  // do_in_child_single answers one value instead of the whole list: 3 for [1, 2, 3].
  EXPECT_EQ(ForkSync::do_in_child_single([] { return json::array({1, 2, 3}); }), json(3));
  EXPECT_EQ(ForkSync([] { return json("one"); }).get_return(), json::array({"one"}));
  // A large report does not block the child.
  EXPECT_EQ(ForkSync([] { return json::array({std::string(1 << 20, 'x')}); }).get_return()->at(0).get<std::string>().size(),
            1u << 20);
}

TEST_F(ForkSyncTest, PlainTextFailure) {
  ForkSync r([]() -> json { throw std::runtime_error("plain words"); });
  EXPECT_EQ(r.exception(), json("plain words"));
  EXPECT_EQ(r.full_exception_text(), "plain words");
  EXPECT_FALSE(r.get_return());
  EXPECT_NE(r.CHILD_ERROR(), 0);
  EXPECT_EQ(r.had_error(), 1);
  EXPECT_FALSE(r.structured_exception());

  // last_child_status is seeded with 0, which shows that do_in_child records the failed child's
  // nonzero status there.
  Halyard::Global::last_child_status() = 0;
  EXPECT_FALSE(ForkSync::do_in_child([]() -> json { throw std::runtime_error("x"); }));
  EXPECT_NE(Halyard::Global::last_child_status(), 0);
}

TEST_F(ForkSyncTest, ExceptionObjectWithOsErrorIsRebuiltUntrusted) {
  ForkSync r([]() -> json {
    // The error parameter is given as a number and the list as an array. The rebuilt copy shows
    // the number replaced by its system error text and the array left out.
    throw Halyard::Exception::create("IO::FileNotFound", {{"path", "/x"}, {"error", ENOENT}, {"list", json::array({1})}});
  });
  ASSERT_TRUE(r.structured_exception());
  const auto& e = *r.structured_exception();
  EXPECT_TRUE(e.isa("UntrustedException"));
  // The original kind survives only as the "class" text, while isa answers for UntrustedException.
  EXPECT_EQ(e.get_text("class"), "Halyard::Exception::IO::FileNotFound");
  EXPECT_EQ(e.get_string(), "The file \"/x\" does not exist.");
  auto metadata = *e.get("metadata");
  EXPECT_EQ(metadata["error"], "No such file or directory");
  EXPECT_EQ(metadata["path"], "/x");
  EXPECT_FALSE(metadata.contains("list"));  // only scalar attributes travel
  EXPECT_EQ(r.exception(), json("The file \"/x\" does not exist."));
  ASSERT_TRUE(r.full_exception_text());
  // error_code reads the child's exit status, which is the exception's errno, as in ForkAsync.
  EXPECT_EQ(r.error_code(), ENOENT);  // the child ends with that OS error
}

TEST_F(ForkSyncTest, ThrownMapIsStructuredData) {
  // The callback throws the JSON object itself rather than an exception type.
  ForkSync r([]() -> json { throw json{{"reason", "busy"}}; });
  EXPECT_EQ(r.structured_data(), (json{{"reason", "busy"}}));
  EXPECT_EQ(r.exception(), (json{{"reason", "busy"}}));
  // Structured data has no exception text.
  EXPECT_FALSE(r.full_exception_text());
  EXPECT_EQ(r.had_error(), 1);
}

TEST_F(ForkSyncTest, UndecodableReportAndParentCallback) {
  pid_t seen = 0;
  // The parent callback runs in the parent and receives the child's pid. The child calls _exit
  // before writing anything, so retrieve_error is set even though the child exited 0.
  auto r = ForkSync::new_with_parent_callback([&](pid_t pid) { seen = pid; },
                                              []() -> json { ::_exit(0); });  // dies before reporting
  EXPECT_EQ(seen, r.pid());
  EXPECT_TRUE(r.retrieve_error());
  EXPECT_EQ(r.had_error(), 1);
  // Bytes that are not UTF-8 still make a readable report.
  ForkSync bad([] { return json::array({std::string("\xff\xfe ok")}); });
  EXPECT_FALSE(bad.retrieve_error());
  ASSERT_TRUE(bad.get_return());
  EXPECT_NE(bad.get_return()->at(0).get<std::string>().find(" ok"), std::string::npos);
}
