// Red Hat Enterprise Linux and its rebuilds: AlmaLinux, Rocky Linux, CloudLinux.
#include "Halyard/OS/Data.hpp"

namespace Halyard::OS::Family {
namespace {

// Starts from generic_answers() and overrides only what differs in this family; `pretty` is used
// twice, as the Data's display name and as the "pretty_distro" answer.
Data make(std::string class_name, std::string_view pretty) {
  auto a = generic_answers();
  a["base_distro"] = std::string("rhel");
  a["pretty_distro"] = std::string(pretty);
  a["is_supported"] = true;
  a["binary_locations"] = Map{{"systemctl", "/usr/bin"}, {"ps", "/usr/bin"},  {"mount", "/usr/bin"},
                              {"crond", "/usr/sbin"},    {"spamd", "/usr/bin"}, {"rpm", "/usr/bin"},
                              {"yum", "/usr/bin"},       {"dnf", "/usr/bin"}};
  a["cron_bin_path"] = std::string("/usr/sbin/crond");
  a["maillog_path"] = std::string("/var/log/maillog");
  a["package_manager"] = std::string("dnf");
  // dnf answers to the same back end: versions come from rpm itself.
  a["package_manager_module"] = std::string("Yum");
  // Maps the tool's generic service names to this family's systemd unit names; several names can
  // share a unit, as "imap" and "pop" both give "dovecot".
  a["systemd_service_name_map"] =
      Map{{"rsyslogd", "rsyslog"}, {"syslogd", "rsyslog"}, {"bind", "named"},    {"imap", "dovecot"},
          {"pop", "dovecot"},      {"mysql", "mysqld"},    {"ftpd", "pure-ftpd"}, {"clamd", "clamd@scan"},
          {"spamd", "spamassassin"}};
  a["systemd_unit_dirs"] = List{"/etc/systemd/system", "/usr/lib/systemd/system"};
  return Data(std::move(class_name), std::string(pretty), std::move(a));
}

}  // namespace

// Yields eight builders, one per distribution and major, keyed by prefix plus major: "Rocky" with
// "9" gives key "Rocky9", built with pretty name "Rocky Linux".
Builders rhel() {
  Builders out;
  const std::pair<const char*, const char*> distros[] = {
      {"Almalinux", "AlmaLinux"}, {"Rocky", "Rocky Linux"}, {"Cloudlinux", "CloudLinux"},
      {"Rhel", "Red Hat Enterprise Linux"}};
  for (const auto& [prefix, pretty] : distros)
    for (const char* major : {"8", "9"}) {
      std::string name = std::string(prefix) + major;
      // `name` is captured by value because it is rebuilt on every pass; `pretty` points to a
      // string literal, which lives for the whole program.
      out.emplace(name, [name, pretty] { return make(name, pretty); });
    }
  return out;
}

}  // namespace Halyard::OS::Family
