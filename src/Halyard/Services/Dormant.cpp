#include "Halyard/Services/Dormant.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>

#include "Halyard/ConfigFiles.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/FileUtils/Read.hpp"
#include "Halyard/Term/Warning.hpp"

namespace Halyard::Services {
namespace {

struct Times {
  int idle_timeout;
  double dormant_minutes;
};

const Times& times_of(const std::string& service) {
  static const std::map<std::string, Times> table = {
      {"hysrvd", {30, 2}}, {"dnsadmin", {5, 5}}, {"spamd", {30, 15}}, {"default", {60, 10}}};
  auto it = table.find(service);
  return it != table.end() ? it->second : table.at("default");
}

std::string minutes_text(double m) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", m);
  return buf;
}

}  // namespace

Dormant::Dormant(Options options) : service_(std::move(options.service)), clock_(std::move(options.clock)) {
  if (service_.empty()) {
    throw Exception::create("Generic", {{"message", "The dormancy policy needs the name of its service."}});
  }
  enable_file_ = ConfigFiles::DORMANT_SERVICES_DIR + "/" + service_ + ENABLE_FILE_SUFFIX;
  got_an_active_connection();

  const double minutes = go_dormant_in_n_minutes();
  if (options.minimum_idle_timeout && *options.minimum_idle_timeout > minutes * 60) {
    const double raised = *options.minimum_idle_timeout / 60;
    Term::warning("The service \"" + service_ + "\" would go dormant after " + minutes_text(minutes) +
                  " idle minutes, but its connections may stay idle for " + minutes_text(raised) +
                  " minutes; it goes dormant after " + minutes_text(raised) + " minutes instead.");
    dormant_in_n_minutes_ = raised;
  }
  if (FileUtils::exists(ConfigFiles::DORMANT_SERVICES_DIR + "/" + FAST_TEST_MARKER) == 1) {
    idle_timeout_ = 5;
    dormant_in_n_minutes_ = 0.25;
  }
  can_go_dormant_ = FileUtils::exists(enable_file_) == 1;
}

int Dormant::idle_timeout() {
  if (idle_timeout_ == 0) {
    idle_timeout_ = times_of(service_).idle_timeout;
    if (idle_timeout_ == 0) idle_timeout_ = times_of("default").idle_timeout;
  }
  return idle_timeout_;
}

double Dormant::go_dormant_in_n_minutes() {
  if (dormant_in_n_minutes_) return *dormant_in_n_minutes_;
  double minutes = times_of(service_).dormant_minutes;
  // The switch file may hold a number of minutes on its first line; a file
  // removed since it was seen, or a line without a number, keeps the table's.
  // Only its start is read: whatever else is in the file does not matter.
  // A switch that cannot be read (not a regular file, a link, no permission)
  // still switches dormancy on; it keeps the table's minutes, with a warning.
  const auto read = FileUtils::read_regular_file_head(enable_file_, SWITCH_READ_BYTES);
  if (read.status == FileUtils::ReadResult::Failed) {
    Term::warning("The dormancy switch \"" + enable_file_ + "\" cannot be read (" +
                  (read.err == EINVAL ? std::string("not a regular file") : errno_text(read.err)) +
                  "); \"" + service_ + "\" goes dormant after the default " + minutes_text(minutes) + " minutes.");
  }
  if (read.status == FileUtils::ReadResult::Ok) {
    std::string line = read.content.substr(0, read.content.find('\n'));
    line.erase(0, line.find_first_not_of(" \t"));
    size_t digits = 0;
    while (digits < line.size() && digits < 9 && line[digits] >= '0' && line[digits] <= '9') ++digits;
    if (line.empty()) {
      // An empty line counts as 1: the table value stays.
    } else if (digits > 0) {
      const long n = std::clamp(std::stol(line.substr(0, digits)), 1L, MAX_SWITCH_MINUTES);
      if (n > 1) minutes = static_cast<double>(n - 1);
    }
  }
  dormant_in_n_minutes_ = minutes;
  return minutes;
}

bool Dormant::should_go_dormant() {
  if (!is_enabled()) return false;
  return static_cast<double>(now() - last_connection_) >= go_dormant_in_n_minutes() * 60;
}

}  // namespace Halyard::Services
