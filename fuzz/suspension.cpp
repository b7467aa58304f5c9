// Suspension files of the service monitor: a file's number decides whether
// the service counts as suspended, and nothing else in it does.
#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>
#include <ctime>

#include "Halyard/Chkservd/Tiny.hpp"
#include "check.hpp"
#include "tmpdir.hpp"

namespace Tiny = Halyard::Chkservd::Tiny;

namespace {
// The end time as the monitor's format defines it, worked out without the
// library's number parser: blanks, an optional sign, then decimal digits up to
// the first other byte; none when there are no digits or the number does not
// fit a long long.
std::optional<long long> leading_number(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulate as a negative number: its range reaches one further.
  long long v = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    const int d = text[i] - '0';
    if (v < (LLONG_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (digits == 0) return std::nullopt;
  if (!negative) {
    if (v == LLONG_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  static const bool ready = [] {
    Tiny::service_suspend_dir = fuzz::scratch_dir();
    return true;
  }();
  (void)ready;
  fuzz::put_file(Tiny::service_suspend_dir + "/svc", in);

  const auto all = Tiny::load_service_suspensions();
  fuzz::require(all && all->count("svc") == 1, "suspension file not listed");
  const time_t before = ::time(nullptr);
  const bool suspended = Tiny::is_service_suspended(all, "svc");
  const time_t after = ::time(nullptr);
  // Suspended exactly while the end time written first in the file (of which
  // the reader takes the first 4 KiB) lies ahead.
  const auto until = leading_number(in.substr(0, 4096));
  if (!until || *until <= static_cast<long long>(before))
    fuzz::require(!suspended, "suspended without a future end", in);
  else if (*until > static_cast<long long>(after))
    fuzz::require(suspended, "not suspended before the end", in);
  return 0;
}
