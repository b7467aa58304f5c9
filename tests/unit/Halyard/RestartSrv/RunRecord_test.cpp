#include "Halyard/RestartSrv/RunRecord.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include "Halyard/Exception.hpp"

namespace RunRecord = Halyard::RestartSrv::RunRecord;
using Halyard::Exception;
using nlohmann::json;

namespace {

json schema() {
  std::ifstream in(std::string(HALYARD_SOURCE_DIR) + "/schema/run-record.schema.json");
  return json::parse(in);
}

std::set<std::string> keys(const json& object) {
  std::set<std::string> out;
  for (const auto& [k, v] : object.items()) out.insert(k);
  return out;
}

}  // namespace

// The record written and the schema shipped describe the same object: the
// same keys at the top, in the failure and in the adapter, and every result
// word the tool can write is one the schema lists.
TEST(RunRecord, WrittenKeysAreTheSchemasKeys) {
  const json s = schema();
  RunRecord::Record r;
  r.failure = RunRecord::Failure{"Halyard::Exception::Services::StartFailed", "m", "ABC234"};
  const json written = RunRecord::to_json(r);
  EXPECT_EQ(keys(written), keys(s["properties"]));
  EXPECT_EQ(keys(written), (s["required"].get<std::set<std::string>>()));
  EXPECT_EQ(keys(written["adapter"]), keys(s["properties"]["adapter"]["properties"]));
  EXPECT_EQ(keys(written["failure"]), keys(s["properties"]["failure"]["oneOf"][1]["properties"]));

  const auto listed = s["properties"]["result"]["enum"].get<std::set<std::string>>();
  const Exception kinds[] = {
      Exception::create("Services::Down", {{"service", "x"}}),
      Exception::create("Services::Disabled", {{"service", "x"}}),
      Exception::create("Services::NotInstalled", {{"service", "x"}}),
      Exception::create("Services::NotConfigured", {{"service", "x"}, {"reason", "r"}}),
      Exception::create("Services::RoleNotEnabled", {{"service", "x"}}),
      Exception::create("Services::NoSuchService", {{"service", "x"}, {"longmess", ""}}),
      Exception::create("Services::StartFailed", {{"service", "x"}}),
      Exception::create("Services::ConfigInvalid", {{"service", "x"}}),
  };
  std::set<std::string> produced{"skipped", RunRecord::TERMINATED, RunRecord::NOTHING_DONE, RunRecord::result_for(0, nullptr, false),
                                 RunRecord::result_for(255, nullptr, false), RunRecord::result_for(255, nullptr, true)};
  for (const auto& e : kinds) produced.insert(RunRecord::result_for(255, &e, false));
  for (const auto& word : produced) EXPECT_TRUE(listed.count(word)) << word << " is not in the schema's result list";
}

TEST(RunRecord, ResultWords) {
  const Exception down = Exception::create("Services::Down", {{"service", "x"}});
  const Exception missing = Exception::create("Services::NotInstalled", {{"service", "x"}});
  const Exception start = Exception::create("Services::StartFailed", {{"service", "x"}});
  struct Case {
    int status;
    const Exception* e;
    bool refused;
    const char* want;
  } cases[] = {
      {0, nullptr, false, "ok"},
      {255, nullptr, false, "failed"},        // a failure that is no exception object
      {255, nullptr, true, "refused"},
      {255, &down, false, "down"},
      {255, &missing, false, "not-installed"},
      {0, &missing, false, "not-installed"},  // tolerated by --ignore-unavailable: still says what it is
      {255, &start, false, "failed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RunRecord::result_for(c.status, c.e, c.refused), c.want)
        << "status " << c.status << ", " << (c.e ? c.e->kind() : "no exception") << ", refused " << c.refused;
}

TEST(RunRecord, PidInStatusTakesOnlyAPlausiblePid) {
  struct Case {
    const char* status;
    std::optional<pid_t> want;
  } cases[] = {
      {"demo (/usr/bin/demo) is running as root with PID 1234 (check method: pidfile)\n", 1234},
      {"demo (/etc/systemd/system/demo.service) is running with PID 77 (check method: systemd)\n", 77},
      {"demo is running (oneshot)\n", std::nullopt},
      {"with PID 1 (init)", std::nullopt},
      {"with PID 4294967295", std::nullopt},  // never narrowed into -1
      {"with PID 12x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RunRecord::pid_in_status(c.status), c.want) << c.status;
}

TEST(RunRecord, FailureCarriesKindMessageAndIdSeparately) {
  const Exception e = Exception::create("Services::StartFailed", {{"service", "demo"}});
  const auto f = RunRecord::failure_of(e);
  EXPECT_EQ(f.kind, "Halyard::Exception::Services::StartFailed");
  EXPECT_EQ(f.message, e.to_string_no_id());
  EXPECT_EQ(f.xid, e.id());
  EXPECT_EQ(f.message.find(e.id()), std::string::npos);
}

// Daemon output reached the run record's start-up log with its C1 controls
// raw (a CSI byte that a terminal obeys), while the message records had them
// escaped: every string of the record is escaped alike.
TEST(RunRecord, DelAndC1AreEscapedInEveryString) {
  const std::string hostile = "a\x7f b\xc2\x9b" "2J c\xc2\x85 d\x1b[31m \xc2\xa0";
  RunRecord::Record r;
  r.service = hostile;
  r.action = hostile;
  r.failure = RunRecord::Failure{hostile, hostile, hostile};
  r.adapter = {hostile, hostile, hostile, hostile, hostile};
  r.startup_log = hostile;
  const std::string line = RunRecord::render(r);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    EXPECT_FALSE(c < 0x20 || c == 0x7f) << "raw control " << int(c) << " at " << i;
    if (c == 0xc2) {
      EXPECT_FALSE(static_cast<unsigned char>(line[i + 1]) < 0xa0) << "raw C1 at " << i;
    }
  }
  // What a reader decodes is the text itself.
  const json back = json::parse(line);
  EXPECT_EQ(back["startup_log"], hostile);
  EXPECT_EQ(back["failure"]["message"], hostile);
  EXPECT_EQ(back["adapter"]["binary"], hostile);
}

// The TERM handler may only write: the record it writes is made ready
// beforehand, with the fields known then, and only one record is ever written.
TEST(RunRecord, TermRecordIsPreparedAndWrittenOnce) {
  char path[] = "/tmp/runrecord-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  auto contents = [fd] {
    std::string out;
    char buf[4096];
    ssize_t n;
    ::lseek(fd, 0, SEEK_SET);
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  };
  RunRecord::begin(fd);
  RunRecord::current().service = "demo";
  RunRecord::current().action = "stop";
  RunRecord::current().startup_log = "x\xc2\x9by";
  RunRecord::arm();
  RunRecord::current().service = "changed later, not armed";
  RunRecord::write_terminated(SIGTERM);
  RunRecord::write_terminated(SIGTERM);
  RunRecord::finish(0);  // the run's own record comes too late
  const std::string out = contents();
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << out;
  const json r = json::parse(out);
  EXPECT_EQ(r["service"], "demo");
  EXPECT_EQ(r["action"], "stop");
  EXPECT_EQ(r["result"], "terminated");
  EXPECT_EQ(r["exit_status"], 143);
  EXPECT_TRUE(r["seconds"].is_number());
  EXPECT_GE(r["seconds"].get<double>(), 0);
  EXPECT_EQ(r["failure"]["kind"], "terminated");
  EXPECT_EQ(r["startup_log"], "x\xc2\x9by");  // escaped in the line, the same text to a reader
  // The schema knows it.
  const auto listed = schema()["properties"]["result"]["enum"].get<std::set<std::string>>();
  EXPECT_TRUE(listed.count(r["result"].get<std::string>()));

  // Without a record nothing is written; after the run's own record neither.
  RunRecord::reset();
  RunRecord::write_terminated(SIGTERM);
  EXPECT_EQ(contents(), out);
  RunRecord::begin(fd);
  RunRecord::finish(0);
  RunRecord::write_terminated(SIGTERM);
  const std::string both = contents();
  EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 2) << both;
  RunRecord::reset();
  ::close(fd);
}

// A TERM that came after the failure was shown (while the start-up log was
// read) wrote "terminated" and lost the failure and its XID.
TEST(RunRecord, TermAfterAKnownFailureKeepsItAndItsXid) {
  char path[] = "/tmp/runrecord-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  RunRecord::begin(fd);
  RunRecord::current().service = "demo";
  RunRecord::current().action = "start";
  RunRecord::current().failure = RunRecord::Failure{"Halyard::Exception::Services::StartFailed", "It failed.", "ABC123"};
  RunRecord::current().result = "failed";
  RunRecord::arm();
  RunRecord::write_terminated(SIGTERM);
  std::string out(4096, '\0');
  out.resize(static_cast<size_t>(std::max<ssize_t>(0, ::pread(fd, out.data(), out.size(), 0))));
  RunRecord::reset();
  ::close(fd);
  const json r = json::parse(out);
  EXPECT_EQ(r["result"], "failed");
  EXPECT_EQ(r["exit_status"], 143);
  EXPECT_EQ(r["failure"]["kind"], "Halyard::Exception::Services::StartFailed");
  EXPECT_EQ(r["failure"]["xid"], "ABC123");
}
