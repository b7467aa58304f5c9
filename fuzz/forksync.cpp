// Reports of a forked child, as the parent reads them: whatever the report
// holds, the parent answers a list, a failure or a retrieval error, and a
// structured failure never takes on a kind the child named.
#include <cstdint>

#include "Halyard/Exception.hpp"
#include "Halyard/ForkSync.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const auto run = Halyard::ForkSync::_from_report(in);
  if (run.get_return()) fuzz::require(run.get_return()->is_array(), "return value is not a list", in);
  if (run.retrieve_error()) fuzz::require(!run.get_return() && !run.exception(), "answer from an unread report", in);
  if (const auto& e = run.structured_exception()) {
    fuzz::require(e->isa("UntrustedException"), "child's failure trusted", in);
    (void)e->get_string();
  }
  if (run.exception() || run.retrieve_error()) fuzz::require(run.had_error() == 1, "failure not counted", in);
  return 0;
}
