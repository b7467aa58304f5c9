#include "Halyard/Time/Local.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "Halyard/Regex.hpp"

namespace Halyard::Time::Local {
namespace {

struct Cache {
  // Last timestamp handed out, keyed by the second and the delimiter.
  std::optional<std::time_t> stamp_time;
  std::string stamp_delimiter;
  std::string stamp_text;
  std::optional<std::string> offset_text;
  std::optional<long> offset_seconds;
  // What the local-time file looked like when the caches were filled;
  // nullopt until first looked at.
  std::optional<std::string> zone_identity;
};

Cache& cache() {
  static Cache c;
  return c;
}

void clear_values(Cache& c) {
  c.stamp_time.reset();
  c.stamp_delimiter.clear();
  c.stamp_text.clear();
  c.offset_text.reset();
  c.offset_seconds.reset();
}

// The link target when the local-time file is a link, else its modification
// time; "" when it is missing. Asked for every timestamp, so the usual case
// (a link) costs one system call.
std::string zone_identity() {
  char buf[4096];
  ssize_t n = ::readlink(LOCALTIME_FILE.c_str(), buf, sizeof buf);
  if (n >= 0) return "link:" + std::string(buf, static_cast<size_t>(n));
  struct stat st {};
  if (errno != EINVAL || ::stat(LOCALTIME_FILE.c_str(), &st) != 0) return "";
  return "mtime:" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// Empties every cache when the server's zone file changed since last seen.
void check_zone_file() {
  Cache& c = cache();
  std::string now = zone_identity();
  if (c.zone_identity && *c.zone_identity == now) return;
  if (c.zone_identity) {
    clear_values(c);
    // The C library reads the zone once; make it look again.
    ::tzset();
  }
  c.zone_identity = std::move(now);
}

int compare(int a, int b) { return (a > b) - (a < b); }

// Offset in minutes from two break-downs of the same instant.
int offset_minutes(const std::tm& local, const std::tm& utc) {
  int day_shift = local.tm_year == utc.tm_year ? compare(local.tm_yday, utc.tm_yday)
                                               : (local.tm_year < utc.tm_year ? -1 : 1);
  return (local.tm_hour * 60 + local.tm_min) - (utc.tm_hour * 60 + utc.tm_min) + 1440 * day_shift;
}

std::string offset_text(int minutes) {
  // Sign from the whole offset: splitting into signed hours first would turn
  // -00:30 into "+0030".
  char sign = minutes < 0 ? '-' : '+';
  int abs_minutes = minutes < 0 ? -minutes : minutes;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d%02d", sign, abs_minutes / 60, abs_minutes % 60);
  return buf;
}

// Offset for `given`, or for now: the two break-downs must describe the same
// second, so a clock that ticks between them makes us start again.
std::string compute_offset(std::optional<std::time_t> given) {
  for (;;) {
    std::time_t t = given ? *given : NOW();
    std::tm local{}, utc{};
    ::localtime_r(&t, &local);
    ::gmtime_r(&t, &utc);
    if (given || NOW() == t) return offset_text(offset_minutes(local, utc));
  }
}

}  // namespace

std::string localtime2timestamp(std::optional<std::time_t> time, std::string_view delimiter) {
  check_zone_file();
  Cache& c = cache();
  std::time_t t = time ? *time : NOW();
  if (c.stamp_time && *c.stamp_time == t && c.stamp_delimiter == delimiter) return c.stamp_text;

  std::tm local{};
  ::localtime_r(&t, &local);
  char date[32], clock[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  std::string text = std::string(date) + std::string(delimiter) + clock + " " + compute_offset(t);

  c.stamp_time = t;
  c.stamp_delimiter = std::string(delimiter);
  c.stamp_text = text;
  return text;
}

namespace {

// Writes `value` with at least `width` digits; answers the next position.
char* put_number(char* out, long long value, int width) noexcept {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 20);
  while (n < width) digits[n++] = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

}  // namespace

size_t format_timestamp(char* out, std::time_t time, long offset_seconds, std::string_view offset) noexcept {
  const long long local = static_cast<long long>(time) + offset_seconds;
  long long days = local / 86400, secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // The civil date of a day count since 1970-01-01, in 400-year eras.
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char* p = out;
  if (year < 0 || year > 9999) {
    *p++ = '?';
  } else {
    p = put_number(p, year, 4);
  }
  *p++ = '-';
  p = put_number(p, month, 2);
  *p++ = '-';
  p = put_number(p, day, 2);
  *p++ = ' ';
  p = put_number(p, secs / 3600, 2);
  *p++ = ':';
  p = put_number(p, secs / 60 % 60, 2);
  *p++ = ':';
  p = put_number(p, secs % 60, 2);
  *p++ = ' ';
  for (size_t i = 0; i < offset.size() && i < 8; ++i) *p++ = offset[i];
  return static_cast<size_t>(p - out);
}

std::string get_server_offset_as_offset_string(std::optional<std::time_t> time) {
  if (time) return compute_offset(time);
  check_zone_file();
  Cache& c = cache();
  if (!c.offset_text) c.offset_text = compute_offset(std::nullopt);
  return *c.offset_text;
}

long offset_string_to_seconds(std::string_view offset) {
  static const Regex pattern("([-+]?[0-9]{2})([0-9]{2})");
  auto m = pattern.search(offset);
  if (!m) return 0;
  std::string hours = m->group(1);
  bool negative = hours[0] == '-';
  long h = std::labs(std::strtol(hours.c_str(), nullptr, 10));
  long seconds = h * 3600 + std::strtol(m->group(2).c_str(), nullptr, 10) * 60;
  // The sign belongs to the text, not to the hours: "-0030" has hours "-00".
  return negative ? -seconds : seconds;
}

long get_server_offset_in_seconds() {
  std::string text = get_server_offset_as_offset_string();  // checks the zone file first
  Cache& c = cache();
  if (!c.offset_seconds) c.offset_seconds = offset_string_to_seconds(text);
  return *c.offset_seconds;
}

void clear_cache() {
  clear_values(cache());
  cache().zone_identity.reset();
}

}  // namespace Halyard::Time::Local
