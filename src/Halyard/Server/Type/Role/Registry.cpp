// The role classes of this product and their registry.

#include <algorithm>
#include <functional>
#include <memory>

#include "Halyard/Server/Type/Role.hpp"

namespace Halyard::Server::Type::Role {
namespace {

using List = std::vector<std::string>;

// Everything that distinguishes one role. The make_roles calls fill it by position in this field
// order, so reordering the fields would shift every entry.
struct RoleData {
  std::string short_name;
  std::string name;
  std::string description;
  List services;
  List restart_services;
  List subdomains;
  List rpm_targets;
  // Empty: always available; else nothing when available, or why not.
  std::function<std::optional<std::string>()> unavailable;
};

// Adds overrides driven by RoleData on top of either Base or TouchFileRole, so both kinds of role
// share one table format.
template <class Parent>
class Described : public Parent {
 public:
  explicit Described(RoleData d) : d_(std::move(d)) {}
  std::string class_name() const override { return std::string(CLASS_PREFIX) + d_.short_name; }
  List SERVICES() const override { return d_.services; }
  List RESTART_SERVICES() const override { return d_.restart_services; }
  // An empty function means the role is available. Otherwise a returned reason (a value in the
  // optional) means it is unavailable.
  bool _is_available() const override { return !d_.unavailable || !d_.unavailable(); }
  std::string _why_unavailable() const override {
    if (!d_.unavailable) return Parent::_why_unavailable();
    // Calls the function again to get the reason. If that call returns no reason, the parent's
    // generic text is used.
    return d_.unavailable().value_or(Parent::_why_unavailable());
  }
  std::string _NAME() const override { return d_.name; }
  std::string _DESCRIPTION() const override { return d_.description; }
  List _SERVICE_SUBDOMAINS() const override { return d_.subdomains; }
  List _RPM_TARGETS() const override { return d_.rpm_targets; }

 protected:
  RoleData d_;
};

// Switched off by <ROLES_TOUCHFILE_BASE_PATH>/<short name>.
class DescribedTouchFile : public Described<TouchFileRole> {
 public:
  using Described<TouchFileRole>::Described;
  // For MailSend this is ROLES_TOUCHFILE_BASE_PATH + "/MailSend". The variable is read on each
  // call, so a changed base path applies to later checks.
  std::string _TOUCHFILE() const override { return ROLES_TOUCHFILE_BASE_PATH + "/" + d_.short_name; }
};

using Plain = Described<Base>;

std::vector<std::unique_ptr<Base>> make_roles() {
  std::vector<std::unique_ptr<Base>> r;
  // Both helpers append to r, which make_roles sorts before returning.
  auto touch = [&](RoleData d) { r.push_back(std::make_unique<DescribedTouchFile>(std::move(d))); };
  // The four roles every profile needs are part of the panel itself and
  // cannot be switched off.
  auto plain = [&](RoleData d) { r.push_back(std::make_unique<Plain>(std::move(d))); };

  // Fields in order: short name, name, description, services, restart services, subdomains, RPM
  // targets and availability check. For example, CalendarContact restarts hydavd and serves the
  // subdomains calendars and contacts.
  touch({"CalendarContact", "Calendars and Contacts", "Shared calendars and address books (CalDAV and CardDAV).",
         {"hydavd"}, {"hydavd"}, {"calendars", "contacts"}, {"halyard-calendarcontact"}, {}});
  // DNS owns several service names, so named, bind, dns, pdns and pdns-server all map to this
  // role.
  touch({"DNS", "DNS", "Authoritative name service for the server's domains.",
         {"named", "bind", "dns", "pdns", "pdns-server"}, {}, {}, {"pdns-server"}, {}});
  touch({"FTP", "FTP", "File transfer accounts and the FTP server.", {"ftpd", "pure-ftpd", "proftpd"}, {}, {"ftp"},
         {"pure-ftpd"}, {}});
  touch({"FileStorage", "File Storage", "Storage of users' files through the panel.", {}, {}, {}, {}, {}});
  // Plain roles keep Base::_is_enabled and have no availability check, so they have no touch file
  // and are always enabled.
  plain({"JetBackup", "JetBackup", "Account backups and restores.", {}, {}, {}, {}, {}});
  plain({"LiteSpeed", "LiteSpeed", "The alternative web server stack.", {}, {}, {}, {}, {}});
  touch({"MailLocal", "Local Mail", "Delivery of mail between accounts on this server.", {"exim", "dovecot"}, {}, {},
         {}, {}});
  touch({"MailReceive", "Receive Mail", "Receiving mail from other servers and reading it over IMAP and POP3.",
         {"hydavd", "hygreylistd", "dovecot", "imap", "pop", "lmtp", "mailman"}, {"hydavd"}, {"mail"},
         {"dovecot"}, {}});
  touch({"MailRelay", "Relay Mail", "Relaying mail for other servers of the cluster.", {}, {}, {}, {}, {}});
  touch({"MailSend", "Send Mail", "Sending mail to other servers.", {"exim", "exim-altport"}, {}, {}, {"exim"}, {}});
  touch({"MySQL", "MySQL", "MySQL or MariaDB databases.", {"mysql"}, {}, {}, {"mysql-server"}, {}});
  // Postgres is the only role with an availability check, and it reads the global data cache each
  // time it is called.
  touch({"Postgres", "PostgreSQL", "PostgreSQL databases.", {"postgresql"}, {}, {}, {"postgresql"},
         [] { return postgres_unavailable(); }});
  plain({"RegularHalyard", "Halyard", "The control panel for hosting accounts.", {}, {}, {}, {}, {}});
  plain({"Reseller", "Reseller", "Accounts that sell hosting to others.", {}, {}, {}, {}, {}});
  touch({"SpamFilter", "Spam Filter", "Scoring of incoming mail for spam.", {"spamd"}, {}, {}, {"spamassassin"}, {}});
  touch({"WebDisk", "Web Disk", "Access to account files over WebDAV.", {"hydavd"}, {"hydavd"}, {"webdisk"}, {},
         {}});
  touch({"WebServer", "Web Server", "Serving web sites.", {"httpd", "apache_php_fpm"}, {}, {"www"}, {"apache2"},
         {}});
  touch({"Webmail", "Webmail", "Reading mail in a web browser.", {}, {}, {"webmail"}, {}, {}});

  // Sorting by short name gives ASCII order, where uppercase letters sort before lowercase: "FTP"
  // precedes "FileStorage" because 'T' is below 'i', and "WebServer" precedes "Webmail".
  std::sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return a->short_name() < b->short_name(); });
  return r;
}

const std::vector<std::unique_ptr<Base>>& roles() {
  // Built once on first use and kept until the process exits, so the pointers that find returns
  // stay valid for that time.
  static const auto r = make_roles();
  return r;
}

}  // namespace

const std::vector<std::string>& registry() {
  // The names are computed once from the sorted roles, so registry order matches the short-name
  // order.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& r : roles()) n.push_back(r->class_name());
    return n;
  }();
  return names;
}

const Base* find(std::string_view name) {
  // Either form is accepted because the name is first normalised to a class name. All roles are
  // then scanned in turn, and a miss returns nullptr.
  const std::string cls = class_name_of(name);
  for (const auto& r : roles())
    if (r->class_name() == cls) return r.get();
  return nullptr;
}

}  // namespace Halyard::Server::Type::Role
