#include "Halyard/RestartSrv/RunRecord.hpp"

#include <gtest/gtest.h>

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
  };
  std::set<std::string> produced{"skipped", RunRecord::result_for(0, nullptr, false),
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
