/*
 * Exercises Halyard::Exception in several ways. Named kinds have message templates that are filled
 * from ordered parameters, and isa walks the kind hierarchy. The tests also cover the message
 * forms with and without the six-character identifier, and the static get_string overloads for any
 * std::exception or exception_ptr. Stack capture is checked along with a scoped guard that
 * suppresses it. A final test checks that identifiers stay distinct across forked processes.
 */
#include "Halyard/Exception.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

using Halyard::Exception;

TEST(Exception, CreateFillsTemplateAndKeepsParameterOrder) {
  // The parameters go in as an ordered brace list. params() must keep them in that order, so index
  // 0 is "service" and index 2 is "error", and get() answers a JSON value wrapped in an optional.
  auto e = Exception::create("Services::ExecutableMissing",
                             {{"service", "exim"}, {"path", "/usr/sbin/exim"}, {"error", "No such file or directory"}});
  EXPECT_EQ(e.get_string(),
            "The service \"exim\" cannot run because its executable \"/usr/sbin/exim\" is not usable: No such file or "
            "directory");
  ASSERT_EQ(e.params().size(), 3u);
  EXPECT_EQ(e.params()[0].first, "service");
  EXPECT_EQ(e.params()[2].first, "error");
  EXPECT_EQ(e.get("path")->get<std::string>(), "/usr/sbin/exim");
  // A parameter name that was never given yields an empty optional rather than throwing.
  EXPECT_FALSE(e.get("missing").has_value());
  // full_kind is the relative kind prefixed with "Halyard::Exception::".
  EXPECT_EQ(e.full_kind(), "Halyard::Exception::Services::ExecutableMissing");
}

TEST(Exception, IsaWalksAncestryWithFullAndRelativeNames) {
  auto e = Exception::create("Services::Down", {{"service", "named"}});
  // Each case pairs a kind with whether isa accepts it. The exact kind and each of its ancestors
  // match, in both full and relative spelling. A sibling such as "Services::Disabled" does not
  // match, and neither does a descendant such as "Down::Deeper".
  struct Case {
    const char* kind;
    bool expected;
  } cases[] = {
      {"Halyard::Exception::Services::Down", true},
      {"Services::Down", true},
      {"Halyard::Exception::Services", true},
      {"Halyard::Exception", true},
      {"Services::Disabled", false},
      {"Halyard::Exception::IO", false},
      {"Halyard::Exception::Services::Down::Deeper", false},
  };
  for (const auto& c : cases) EXPECT_EQ(e.isa(c.kind), c.expected) << c.kind;
}

TEST(Exception, UnknownKindIsAProgrammingError) {
  // An unknown kind makes create throw instead of returning. What it throws is itself a
  // Halyard::Exception of kind ProgrammingError, and its message names the kind that was asked
  // for.
  try {
    (void)Exception::create("No::Such::Kind");
    // Reached only if create returned normally.
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_TRUE(e.isa("ProgrammingError"));
    EXPECT_NE(e.get_string().find("No::Such::Kind"), std::string::npos);
  }
}

TEST(Exception, MessageFormsAndIdentifier) {
  // create_raw takes the message text directly instead of filling a template.
  auto e = Exception::create_raw("Generic", "plain words");
  EXPECT_EQ(e.get_string(), "plain words");
  EXPECT_EQ(e.to_string_no_id(), "plain words");
  EXPECT_EQ(e.to_locale_string(), "plain words");
  // Of the four message forms, only to_string appends the identifier, as " (XID <id>)".
  EXPECT_EQ(e.to_string(), "plain words (XID " + e.id() + ")");
  EXPECT_EQ(e.id().size(), 6u);
  // Two exceptions made one after another must get different identifiers.
  EXPECT_NE(Exception::create_raw("Generic", "x").id(), e.id());
}

TEST(Exception, GetStringOfPlainAndSystemErrors) {
  std::runtime_error plain("just text");
  EXPECT_EQ(Exception::get_string(plain), "just text");
  auto e = Exception::create("Services::Disabled", {{"service", "ftpd"}});
  // The cast selects the std::exception overload. It still yields the filled template, and so does
  // the exception_ptr overload below.
  EXPECT_EQ(Exception::get_string(static_cast<const std::exception&>(e)), "The service \"ftpd\" is disabled.");
  EXPECT_EQ(Exception::get_string(std::make_exception_ptr(e)), "The service \"ftpd\" is disabled.");
}

TEST(Exception, SuppressorLeavesStackOutWhileHeld) {
  auto with = Exception::create("Services::Down", {{"service", "a"}});
  // Without a guard, creation records a stack, so longmess differs from the bare message.
  EXPECT_FALSE(with.stack().empty());
  EXPECT_NE(with.longmess(), with.get_string());
  {
    // Stack capture stays off only while the guard lives. The creation after the block shows that
    // it resumes once the guard is destroyed.
    auto guard = Exception::get_stack_trace_suppressor();
    auto without = Exception::create("Services::Down", {{"service", "a"}});
    EXPECT_TRUE(without.stack().empty());
    EXPECT_EQ(without.longmess(), without.get_string());
  }
  EXPECT_FALSE(Exception::create("Services::Down", {{"service", "a"}}).stack().empty());
}

TEST(Exception, ListParametersJoinInMessages) {
  // An array parameter is joined with ", " where it is substituted into the template.
  auto e = Exception::create("RoleDisabled", {{"role", nlohmann::json::array({"DNS", "MailReceive"})}});
  EXPECT_EQ(e.get_string(), "This server does not enable the role \"DNS, MailReceive\".");
}

// The identifier generator was seeded once per process: forked children
// handed out the same identifiers as each other and as their parent.
TEST(Exception, ForkedChildrenGetIdentifiersOfTheirOwn) {
  auto make = [] { return Halyard::Exception::create("Generic", {{"message", "x"}}).id(); };
  (void)make();  // the parent's generator is in use before the forks
  // Each call forks a child that makes one identifier and writes it into a pipe. The parent reads
  // up to 64 bytes, reaps the child and returns what arrived. If the pipe cannot be made, it
  // returns an error text that fails the size check.
  auto in_child = [&] {
    int fds[2];
    if (::pipe(fds) != 0) return std::string("pipe failed");
    const pid_t pid = ::fork();
    // The child leaves with _exit, so it runs no atexit handlers and no test framework teardown
    // copied from the parent.
    if (pid == 0) {
      const std::string id = make();
      (void)!::write(fds[1], id.data(), id.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    char buf[64];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    // A failed or empty read yields an empty string, which the size check then rejects.
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  };
  // Two children and the parent each make one identifier, and all three must differ.
  const std::string a = in_child(), b = in_child(), mine = make();
  EXPECT_EQ(a.size(), 6u) << a;
  EXPECT_NE(a, b);
  EXPECT_NE(a, mine);
  EXPECT_NE(b, mine);
}
