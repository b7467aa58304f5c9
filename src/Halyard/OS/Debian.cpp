// Debian and Ubuntu.
#include "Halyard/OS/Data.hpp"

namespace Halyard::OS::Family {
namespace {

// Keys not set here, such as setup_tz_method and retry_rpm_cmd_no_tty_hack, keep their generic
// values.
std::map<std::string, Value, std::less<>> debian_base(std::string_view base_distro, std::string_view pretty) {
  auto a = generic_answers();
  a["base_distro"] = std::string(base_distro);
  a["pretty_distro"] = std::string(pretty);
  a["is_supported"] = true;
  // Packages place these under /bin; on merged-/usr systems /bin is /usr/bin.
  a["binary_locations"] = Map{
      {"systemctl", "/bin"},    {"ps", "/bin"},          {"mount", "/bin"},     {"cron", "/usr/sbin"},
      {"spamd", "/usr/sbin"},   {"apache2", "/usr/sbin"}, {"dpkg", "/usr/bin"},  {"apt-get", "/usr/bin"},
      {"apt-cache", "/usr/bin"}};
  a["cron_bin_path"] = std::string("/usr/sbin/cron");
  a["maillog_path"] = std::string("/var/log/mail.log");
  a["package_manager"] = std::string("apt");
  a["package_manager_module"] = std::string("Apt");
  // Unlike the generic order, /lib is searched before /usr/lib.
  a["systemd_unit_dirs"] = List{"/etc/systemd/system", "/lib/systemd/system", "/usr/lib/systemd/system"};
  return a;
}

// Units Debian's packages name differently from the service words.
Map unit_names(bool spamd_is_spamassassin) {
  // Service words absent from this map keep their own name as the unit name.
  Map m{{"crond", "cron"},         {"sshd", "ssh"},           {"rsyslogd", "rsyslog"}, {"syslogd", "rsyslog"},
        {"clamd", "clamav-daemon"}, {"exim", "exim4"},         {"httpd", "apache2"},    {"bind", "named"},
        {"imap", "dovecot"},        {"pop", "dovecot"},        {"mysql", "mariadb"},    {"ftpd", "pure-ftpd"}};
  // The spam daemon's unit became "spamd" with SpamAssassin 4.
  if (spamd_is_spamassassin) m["spamd"] = "spamassassin";
  return m;
}

// The display name and the "pretty_distro" answer both come from pretty, so they always agree.
Data make(std::string class_name, std::string_view base_distro, std::string_view pretty, bool old_spamd) {
  auto a = debian_base(base_distro, pretty);
  a["systemd_service_name_map"] = unit_names(old_spamd);
  return Data(std::move(class_name), std::string(pretty), std::move(a));
}

}  // namespace

Builders debian() {
  Builders out;
  // The lambda keeps the literal pointers by value, and make runs only when the builder is called.
  auto add = [&out](const char* name, const char* base, const char* pretty, bool old_spamd) {
    out.emplace(name, [=] { return make(name, base, pretty, old_spamd); });
  };
  // The last flag adds spamd→spamassassin. Debian12 and Ubuntu24 pass false, so their map has no
  // spamd entry and "spamd" stays as it is.
  add("Debian11", "debian", "Debian", true);
  add("Debian12", "debian", "Debian", false);
  add("Ubuntu20", "ubuntu", "Ubuntu", true);
  add("Ubuntu22", "ubuntu", "Ubuntu", true);
  add("Ubuntu24", "ubuntu", "Ubuntu", false);
  return out;
}

}  // namespace Halyard::OS::Family
