/*
 * Checks that the OS identity queries derive kernel, distribution, version, data class and
 * per-family paths, unit names and package back end from the os-release text that OSFixture puts
 * in place, either as a named fixture (use_fixture) or as literal text (os_release). Each switch
 * of identity happens between assertions, so every query after it must answer for the new release.
 * Releases with an unknown version or no version fall back to their family's data with exactly one
 * logged warning, and identities with no known family get the generic "Linux" class.
 * Binaries::path answers follow the same identity.
 */
#include "Halyard/OS.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "Halyard/Binaries.hpp"
#include "Halyard/Binaries/Debian/Tool.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/OS/Fixture.hpp"

namespace OS = Halyard::OS;
using halyard_test::OSFixture;

namespace {

// One row per fixture: the answers every identity query must give for that release.
struct DistroCase {
  const char* fixture;
  const char* distro;
  const char* major;
  const char* minor;
  const char* build;
  const char* data_class;
  const char* base_distro;
  const char* package_module;
  const char* cron;
  const char* maillog;
  const char* systemctl;
};

// Debian and Ubuntu rows share Apt, cron, /var/log/mail.log and /bin/systemctl; every other row
// has "rhel" as its base distro and shares Yum, crond, /var/log/maillog and /usr/bin/systemctl. In
// each row the data class is the distro capitalised followed by the major, e.g. "ubuntu" and "20"
// give "Ubuntu20".
const DistroCase DISTROS[] = {
    {"debian11", "debian", "11", "0", "0", "Debian11", "debian", "Apt", "/usr/sbin/cron", "/var/log/mail.log", "/bin/systemctl"},
    {"debian12", "debian", "12", "0", "0", "Debian12", "debian", "Apt", "/usr/sbin/cron", "/var/log/mail.log", "/bin/systemctl"},
    {"ubuntu20.04", "ubuntu", "20", "04", "6", "Ubuntu20", "ubuntu", "Apt", "/usr/sbin/cron", "/var/log/mail.log", "/bin/systemctl"},
    {"ubuntu22.04", "ubuntu", "22", "04", "4", "Ubuntu22", "ubuntu", "Apt", "/usr/sbin/cron", "/var/log/mail.log", "/bin/systemctl"},
    {"ubuntu24.04", "ubuntu", "24", "04", "1", "Ubuntu24", "ubuntu", "Apt", "/usr/sbin/cron", "/var/log/mail.log", "/bin/systemctl"},
    {"almalinux8", "almalinux", "8", "10", "0", "Almalinux8", "rhel", "Yum", "/usr/sbin/crond", "/var/log/maillog", "/usr/bin/systemctl"},
    {"almalinux9", "almalinux", "9", "4", "0", "Almalinux9", "rhel", "Yum", "/usr/sbin/crond", "/var/log/maillog", "/usr/bin/systemctl"},
    {"rocky8", "rocky", "8", "9", "0", "Rocky8", "rhel", "Yum", "/usr/sbin/crond", "/var/log/maillog", "/usr/bin/systemctl"},
    {"rocky9", "rocky", "9", "3", "0", "Rocky9", "rhel", "Yum", "/usr/sbin/crond", "/var/log/maillog", "/usr/bin/systemctl"},
    {"cloudlinux8", "cloudlinux", "8", "10", "0", "Cloudlinux8", "rhel", "Yum", "/usr/sbin/crond", "/var/log/maillog", "/usr/bin/systemctl"},
    {"cloudlinux9", "cloudlinux", "9", "4", "0", "Cloudlinux9", "rhel", "Yum", "/usr/sbin/crond", "/var/log/maillog", "/usr/bin/systemctl"},
    {"rhel8", "rhel", "8", "7", "0", "Rhel8", "rhel", "Yum", "/usr/sbin/crond", "/var/log/maillog", "/usr/bin/systemctl"},
    {"rhel9", "rhel", "9", "3", "0", "Rhel9", "rhel", "Yum", "/usr/sbin/crond", "/var/log/maillog", "/usr/bin/systemctl"},
};

}  // namespace

// Every supported release must give timedatectl as its time-zone method and must not need the rpm
// no-tty retry, so those two are checked outside the table.
TEST_F(OSFixture, EverySupportedDistributionFromItsOsRelease) {
  for (const auto& c : DISTROS) {
    // The fixture name is attached to any failure inside the loop, so a failed row can be told
    // apart from the other twelve.
    SCOPED_TRACE(c.fixture);
    use_fixture(c.fixture);
    EXPECT_EQ(OS::kernel(), "linux");
    EXPECT_EQ(OS::distro(), c.distro);
    EXPECT_EQ(OS::major(), c.major);
    EXPECT_EQ(OS::minor(), c.minor);
    EXPECT_EQ(OS::build(), c.build);
    EXPECT_EQ(OS::data_class(), c.data_class);
    EXPECT_EQ(OS::base_distro(), c.base_distro);
    EXPECT_EQ(OS::package_manager_module(), c.package_module);
    EXPECT_EQ(OS::cron_bin_path(), c.cron);
    EXPECT_EQ(OS::maillog_path(), c.maillog);
    EXPECT_EQ(OS::setup_tz_method(), OS::TZ_METHOD_TIMEDATECTL);
    EXPECT_FALSE(OS::retry_rpm_cmd_no_tty_hack());
    // The systemctl path is the one answer that differs by family within Binaries, so the row's
    // value is checked here.
    EXPECT_EQ(Halyard::Binaries::path("systemctl"), c.systemctl);
    // Programs the installed checks ask for resolve everywhere.
    for (const char* p : {"ionice", "ps", "clamd", "exim", "spamd", "pdns_server"})
      EXPECT_NO_THROW(Halyard::Binaries::path(p)) << p;
  }
}

// The unit-name map holds only names that differ from the generic one: Debian renames crond and
// sshd, Rocky keeps crond and renames rsyslogd.
TEST_F(OSFixture, UnitNamesFollowTheDistribution) {
  use_fixture("debian12");
  auto debian = OS::systemd_service_name_map();
  EXPECT_EQ(debian["crond"], "cron");
  EXPECT_EQ(debian["sshd"], "ssh");
  // Absence is tested with count, which adds no entry, while the [] lookups above would create an
  // empty one.
  EXPECT_FALSE(debian.count("spamd"));  // SpamAssassin 4 ships spamd.service
  use_fixture("debian11");
  EXPECT_EQ(OS::systemd_service_name_map()["spamd"], "spamassassin");
  use_fixture("rocky9");
  auto rocky = OS::systemd_service_name_map();
  EXPECT_FALSE(rocky.count("crond"));
  EXPECT_EQ(rocky["rsyslogd"], "rsyslog");
}

// The marker file overrides the ID of the os-release text, so an almalinux8 release reads as
// cloudlinux with the Cloudlinux8 class.
TEST_F(OSFixture, CloudLinuxMarkerNamesTheDistribution) {
  // The marker is written before the fixture is loaded, so the identity read after use_fixture
  // sees it.
  halyard_test::spew(OS::CLOUDLINUX_MARKER, "CloudLinux release 8.10\n");
  use_fixture("almalinux8");
  EXPECT_EQ(OS::distro(), "cloudlinux");
  EXPECT_EQ(OS::data_class(), "Cloudlinux8");
}

// An ID outside every known family is still reported as the distro, but gets the generic class and
// no package module.
TEST_F(OSFixture, UnknownDistributionsGetTheGenericClass) {
  os_release("ID=gentoo\nVERSION_ID=2.15\n");
  EXPECT_EQ(OS::distro(), "gentoo");
  EXPECT_EQ(OS::data_class(), "Linux");
  EXPECT_EQ(OS::package_manager_module(), "");
  // The query must throw; reaching ADD_FAILURE means a version was returned where no back end
  // exists.
  try {
    Halyard::Pkgr::get_package_version("dpkg");
    ADD_FAILURE() << "a distribution without a package back end answered a version";
  } catch (const Halyard::Exception& e) {
    // The failure must be an ordinary error that names the distribution, not a ProgrammingError.
    EXPECT_FALSE(e.isa("ProgrammingError")) << e.get_string();
    EXPECT_NE(e.get_string().find("gentoo"), std::string::npos) << e.get_string();
  }
  // Without an ID line the distro falls back to "linux".
  os_release("NAME=Nothing\n");
  EXPECT_EQ(OS::distro(), "linux");
  EXPECT_EQ(OS::data_class(), "Linux");
}

TEST_F(OSFixture, PackageQueryOnAnUnknownReleaseIsNotAProgrammingError) {
  // A release newer than the tables: the family's data serves it, and a
  // package query that cannot be answered is an ordinary failure.
  os_release("ID=debian\nVERSION_ID=\"13\"\n");
  // Debian 13 is newer than the tables, so the Debian 12 data is used.
  EXPECT_EQ(OS::data_class(), "Debian12");
  // Never the host's package database: a dpkg-query that knows nothing.
  const std::string saved = Halyard::Binaries::Debian::DpkgQuery::PROGRAM;
  // The program is replaced by a script in the fixture's dir that exits 1, so the result never
  // depends on the host's packages.
  Halyard::Binaries::Debian::DpkgQuery::PROGRAM = dir / "dpkg-query";
  halyard_test::spew(Halyard::Binaries::Debian::DpkgQuery::PROGRAM, "#!/bin/sh\nexit 1\n");
  ::chmod(Halyard::Binaries::Debian::DpkgQuery::PROGRAM.c_str(), 0755);
  // No ADD_FAILURE here: either a version or a failure is accepted, and only the kind of failure
  // is checked.
  try {
    Halyard::Pkgr::get_package_version("dpkg");
  } catch (const Halyard::Exception& e) {
    const std::string text = e.get_string();
    EXPECT_FALSE(e.isa("ProgrammingError")) << text;
    // Both the exception type and its text must be free of the programming-error label.
    EXPECT_EQ(text.find("Programming error"), std::string::npos) << text;
  }
  // The saved program is restored, since PROGRAM is shared by every later test.
  Halyard::Binaries::Debian::DpkgQuery::PROGRAM = saved;
}

// ID=debian VERSION_ID=13 (or a derivative with its own versions, such as
// Kali 2024.1) got the generic class, without package answers or Debian's
// unit names, while the same release without a version got Debian's data.
TEST_F(OSFixture, ReleaseOfAKnownFamilyWithAnUnknownVersionGetsItsFamilysData) {
  const struct {
    const char* os_release;
    const char* major;
    const char* data_class;
    // Expected substring of the logged fallback warning.
    const char* warning;  // nullptr: none
  } cases[] = {
      {"ID=debian\nVERSION_ID=\"13\"\n", "13", "Debian12",
       "names the version \"13\" of the distribution \"debian\", which this tool has no data for; the data of "
       "Debian 12 is used."},
      {"ID=kali\nID_LIKE=debian\nVERSION_ID=\"2024.1\"\n", "2024", "Debian12",
       "the version \"2024.1\" of the distribution \"kali\" (like \"debian\"), which this tool has no data for; the "
       "data of Debian 12 is used."},
      {"ID=ubuntu\nVERSION_ID=\"30.04\"\n", "30", "Ubuntu24", "the data of Ubuntu 24 is used."},
      {"ID=almalinux\nID_LIKE=\"rhel centos fedora\"\nVERSION_ID=\"10.0\"\n", "10", "Rhel9",
       "the data of Red Hat Enterprise Linux 9 is used."},
      {"ID=debian\nVERSION_ID=\"12\"\n", "12", "Debian12", nullptr},
      {"ID=gentoo\nVERSION_ID=2.15\n", "2", "Linux", nullptr},  // no known family: the generic class
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os_release);
    // The log length before the case is recorded, so only what this case logs is searched.
    const size_t logged = log().size();
    os_release(c.os_release);
    EXPECT_EQ(OS::major(), c.major);
    EXPECT_EQ(OS::data_class(), c.data_class);
    EXPECT_NO_THROW(OS::systemd_service_name_map());
    EXPECT_NO_THROW(OS::package_manager_module());
    const std::string warned = log().substr(logged);
    if (!c.warning) {
      EXPECT_EQ(warned.find("has no data for"), std::string::npos) << warned;
      continue;
    }
    EXPECT_NE(warned.find(c.warning), std::string::npos) << warned;
    EXPECT_EQ(warned.find("has no data for"), warned.rfind("has no data for")) << "one warning: " << warned;
  }
  // After the loop, Debian 13 must also get Debian's unit names and the Apt module, not only the
  // class.
  os_release("ID=debian\nVERSION_ID=\"13\"\n");
  EXPECT_EQ(OS::systemd_service_name_map()["exim"], "exim4");
  EXPECT_EQ(OS::package_manager_module(), "Apt");

  // The identity cache keeps no ID_LIKE: the family is read from os-release.
  os_release("ID=kali\nID_LIKE=debian\nVERSION_ID=\"2024.1\"\n");
  std::filesystem::create_directories(std::filesystem::path(OS::IDENTITY_CACHE_LINK).parent_path());
  // A cache link left by an earlier identity load is removed, so create_symlink does not fail on
  // an existing path.
  std::filesystem::remove(OS::IDENTITY_CACHE_LINK);  // root's load may have written it
  // The link target holds the identity as pipe-separated fields; this one gives the major "2024"
  // that is read back below.
  std::filesystem::create_symlink("linux|kali|2024|1|0", OS::IDENTITY_CACHE_LINK);
  std::filesystem::create_symlink("custom", OS::CUSTOM_IDENTITY_LINK);  // the cache is then trusted
  // The in-memory identity is dropped, so the next query goes through the cache link.
  OS::clear_cache();
  EXPECT_EQ(OS::major(), "2024");
  // The Debian12 class can only come from ID_LIKE in os-release, because the cached identity
  // carries no family.
  EXPECT_EQ(OS::data_class(), "Debian12");
}

// Debian testing and unstable name no VERSION_ID: every action, even the
// status of an init-script service, failed with "The operating system's
// identity is incomplete".
TEST_F(OSFixture, ReleaseWithoutAVersionGetsItsFamilysData) {
  const struct {
    const char* os_release;
    const char* distro;
    const char* data_class;
    const char* warning;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\nNAME=\"Debian GNU/Linux\"\nVERSION_CODENAME=trixie\nID=debian\n",
       "debian", "Debian12", "no version of the distribution \"debian\"; the data of Debian 12 is used."},
      {"ID=debian\nVERSION_ID=\"trixie\"\n", "debian", "Debian12", "the data of Debian 12 is used"},
      {"ID=devuan\nID_LIKE=debian\nVERSION_CODENAME=excalibur\n", "devuan", "Debian12",
       "\"devuan\" (like \"debian\"); the data of Debian 12 is used."},
      {"ID=\"linuxmint\"\nID_LIKE=\"ubuntu debian\"\n", "linuxmint", "Ubuntu24", "the data of Ubuntu 24 is used"},
      {"ID=myrhel\nID_LIKE=\"rhel centos fedora\"\n", "myrhel", "Rhel9",
       "the data of Red Hat Enterprise Linux 9 is used"},
      {"ID=arch\nBUILD_ID=rolling\n", "arch", "Linux", "\"arch\"; the generic Linux data is used."},
  };
  // Each case has no usable VERSION_ID, so the major must be empty while the class still comes
  // from the family.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os_release);
    const size_t logged = log().size();
    os_release(c.os_release);
    EXPECT_EQ(OS::distro(), c.distro);
    EXPECT_EQ(OS::major(), "");
    EXPECT_EQ(OS::data_class(), c.data_class);
    EXPECT_NO_THROW(OS::systemd_service_name_map());
    const std::string warned = log().substr(logged);
    EXPECT_NE(warned.find(c.warning), std::string::npos) << warned;
    // Both positions are npos when the phrase is absent, so this allows the phrase at most once.
    EXPECT_EQ(warned.find("no version"), warned.rfind("no version")) << "one warning: " << warned;
    // An identity without a version must leave no cache link behind.
    EXPECT_FALSE(std::filesystem::is_symlink(OS::IDENTITY_CACHE_LINK)) << "nothing cached";
  }
  // A codename alone must still give Debian's exim unit name and the Apt module.
  os_release("ID=debian\nVERSION_CODENAME=trixie\n");
  EXPECT_EQ(OS::systemd_service_name_map()["exim"], "exim4");
  EXPECT_EQ(OS::package_manager_module(), "Apt");
}

// supported_methods must come back sorted and include every name that callers query.
TEST_F(OSFixture, QueriesByName) {
  use_fixture("debian12");
  auto names = OS::supported_methods();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* used : {"systemd_service_name_map", "maillog_path", "cron_bin_path", "binary_locations",
                           "package_manager", "package_manager_module", "retry_rpm_cmd_no_tty_hack",
                           "setup_tz_method", "base_distro"})
    EXPECT_NE(std::find(names.begin(), names.end(), used), names.end()) << used;
  // query returns a variant, and package_manager is the lowercase "apt", unlike the module name
  // "Apt".
  EXPECT_EQ(std::get<std::string>(OS::query("package_manager")), "apt");

  // list_contains_value answers 1 or 0, and a missing value (nullopt) counts as not contained.
  EXPECT_EQ(OS::list_contains_value("systemd_unit_dirs", "/lib/systemd/system"), 1);
  EXPECT_EQ(OS::list_contains_value("systemd_unit_dirs", "/opt/units"), 0);
  EXPECT_EQ(OS::list_contains_value("systemd_unit_dirs", std::nullopt), 0);
  // An unknown query name and a query that is not a list must both raise a ProgrammingError that
  // names the query.
  for (const char* bad : {"no_such_query", "maillog_path"}) {
    try {
      // maillog_path exists but is not a list, so it goes through list_contains_value; the unknown
      // name goes through query.
      bad == std::string("maillog_path") ? (void)OS::list_contains_value(bad, "x") : (void)OS::query(bad);
      ADD_FAILURE() << bad;
    } catch (const Halyard::Exception& e) {
      EXPECT_TRUE(e.isa("ProgrammingError"));
      EXPECT_NE(e.get_string().find(bad), std::string::npos) << e.get_string();
    }
  }
}

// The Ubuntu guard passes on Debian, throws on Ubuntu with the caller's text in the message, and
// throws without text too.
TEST_F(OSFixture, UbuntuGuardAndPrettyNames) {
  use_fixture("debian12");
  EXPECT_NO_THROW(OS::assert_unreachable_on_ubuntu());
  use_fixture("ubuntu22.04");
  try {
    OS::assert_unreachable_on_ubuntu("no snaps here");
    ADD_FAILURE() << "no exception on Ubuntu";
  } catch (const Halyard::Exception& e) {
    EXPECT_NE(e.get_string().find("no snaps here"), std::string::npos);
  }
  EXPECT_THROW(OS::assert_unreachable_on_ubuntu(), Halyard::Exception);

  // Only a known distro name directly followed by a known major gives a pretty name, and the first
  // letter's case does not matter ("Rocky9"); an unknown version, a missing version, a leading
  // digit, trailing text or an empty target give nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"almalinux8", "AlmaLinux 8"}, {"Rocky9", "Rocky Linux 9"}, {"debian12", "Debian 12"},
      {"ubuntu24", "Ubuntu 24"},     {"debian13", std::nullopt},  {"rocky", std::nullopt},
      {"9rocky", std::nullopt},      {"rocky9x", std::nullopt},   {"", std::nullopt}};
  for (const auto& [target, want] : cases) EXPECT_EQ(OS::lookup_pretty_distro(target), want) << target;
}

// Reads the real host's os-release, so any distro is accepted, and the Debian 12 checks are
// skipped on any other machine.
TEST_F(OSFixture, ThisMachine) {
  OS::OS_RELEASE_FILE = "/etc/os-release";
  // The cache is cleared so the next query reads the host file instead of the fixture's identity.
  OS::clear_cache();
  ASSERT_FALSE(OS::distro().empty());
  if (OS::distro() != "debian" || OS::major() != "12") GTEST_SKIP() << "not a Debian 12 machine";
  EXPECT_EQ(OS::data_class(), "Debian12");
  // On a real Debian 12 host, each resolved path must exist and be executable.
  EXPECT_EQ(::access(Halyard::Binaries::path("systemctl").c_str(), X_OK), 0);
  EXPECT_EQ(::access(Halyard::Binaries::path("ionice").c_str(), X_OK), 0);
  EXPECT_EQ(::access(Halyard::Binaries::path("ps").c_str(), X_OK), 0);
}
