#include "Halyard/OS/Identity.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Halyard/Exception.hpp"
#include "Halyard/OS.hpp"
#include "Halyard/OS/Fixture.hpp"

namespace OS = Halyard::OS;
using halyard_test::OSFixture;

namespace {

std::optional<OS::Identity> from_text(const std::string& text) {
  return OS::identity_from_os_release(OS::parse_os_release(text, "os-release"), false);
}

std::string link_target(const std::string& path) {
  char buf[256];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

time_t os_release_newest(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
}

void set_link_time(const std::string& path, time_t t) {
  const struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

void make_link(const std::string& target, const std::string& path) {
  ::unlink(path.c_str());
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
}

}  // namespace

TEST(OSIdentity, OsReleaseQuirks) {
  struct Case {
    const char* text;
    const char* distro;
    const char* major;
    const char* minor;
    const char* build;
  } cases[] = {
      // Two-part version: the build comes from the version text, or is 0.
      {"ID=rhel\nVERSION_ID=8.7\nVERSION=\"8.7 (Ootpa)\"\n", "rhel", "8", "7", "0"},
      {"ID=rhel\nVERSION_ID=8.7\nVERSION=\"8.7.2\"\n", "rhel", "8", "7", "2"},
      // Quoted with a word after a blank: the quotes and the word go.
      {"ID=ubuntu\nVERSION_ID=\"22.04 LTS\"\nVERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\n", "ubuntu", "22", "04", "3"},
      // Only the version text.
      {"ID=debian\nVERSION=\"12 (bookworm)\"\n", "debian", "12", "0", "0"},
      // Blanks around "=", CRLF line ends, comments, the first of repeated keys.
      {"# comment\r\nID = \"almalinux\"\r\nID=rocky\r\nVERSION_ID = 9.4\r\n", "almalinux", "9", "4", "0"},
      // Three parts in the identifier win over the text.
      {"ID=rocky\nVERSION_ID=9.3.1\nVERSION=9.5.7\n", "rocky", "9", "3", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = from_text(c.text);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->distro, c.distro);
    EXPECT_EQ(id->major, c.major);
    EXPECT_EQ(id->minor, c.minor);
    EXPECT_EQ(id->build, c.build);
  }
  EXPECT_FALSE(from_text("NAME=Something\nVERSION_ID=1\n"));
  EXPECT_FALSE(from_text(""));
}

TEST(OSIdentity, ShellQuotedValuesAreUnquoted) {
  // os-release follows shell quoting: single quotes, double quotes with
  // backslash escapes, backslashes outside quotes, quoted pieces joined.
  const std::pair<const char*, const char*> cases[] = {
      {"ID='debian'\nVERSION_ID='12'\n", "debian 12 0"},
      {"ID='ubuntu'\nVERSION_ID='22.04 LTS'\n", "ubuntu 22 04"},
      {"ID=\"rocky\"\nVERSION_ID=9\\.4\n", "rocky 9 4"},
      // al\ma'lin'"ux" is almalinux; "\4" keeps its backslash inside double
      // quotes, so the minor comes from VERSION, whose \" are plain quotes.
      {"ID=al\\ma'lin'\"ux\"\nVERSION_ID=\"9.\\4\"\nVERSION=\"9.4.2 \\\"Sea foam\\\"\"\n", "almalinux 9 4"},
      // deb"ian is no identifier: the next ID line counts.
      {"ID=\"deb\\\"ian\"\nID=debian\nVERSION_ID='1'2\n", "debian 12 0"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto id = from_text(text);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->distro + " " + id->major + " " + id->minor, want);
  }
}

TEST(OSIdentity, IncompleteIdentityShowsTheFourValues) {
  // A release without any version (testing, rolling) is no error: see
  // OSFixture.ReleaseWithoutAVersionGetsItsFamilysData.
  const std::pair<const char*, const char*> cases[] = {
      {"ID=rhel\nVERSION_ID=9.x\nVERSION=9.y\n", "distribution \"rhel\", major \"9\", minor \"\", build \"0\""},
  };
  for (const auto& [text, values] : cases) {
    try {
      from_text(text);
      ADD_FAILURE() << "no error for " << text;
    } catch (const Halyard::Exception& e) {
      EXPECT_NE(e.get_string().find(values), std::string::npos) << e.get_string();
    }
  }
}

TEST_F(OSFixture, MalformedOsReleaseLinesAreSkippedWithAWarning) {
  os_release("ID=debian\nthis line has no equals sign\nBAD KEY=1\nID_x=\"Debian|evil\"\nVERSION_ID=\"12\"\n");
  EXPECT_EQ(OS::distro(), "debian");
  EXPECT_EQ(OS::major(), "12");
  const std::string logged = log();
  EXPECT_NE(logged.find("line 2 of \"" + OS::OS_RELEASE_FILE + "\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("line 3 of"), std::string::npos) << logged;
  // A distribution name that could not be a class or cache field is refused.
  os_release("ID=\"deb|ian\"\nID=debian\nVERSION_ID=11\n");
  EXPECT_EQ(OS::distro(), "debian");
}

TEST_F(OSFixture, IdentityReaderIsGuarded) {
  EXPECT_THROW(OS::read_identity("anything"), Halyard::Exception);
}

TEST_F(OSFixture, RootWritesTheCacheLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  use_fixture("rhel8");
  EXPECT_EQ(OS::distro(), "rhel");
  EXPECT_EQ(link_target(OS::IDENTITY_CACHE_LINK), "linux|rhel|8|7|0");
  EXPECT_EQ(halyard_test::file_mode(dir / "caches"), 0711u);
  EXPECT_EQ(halyard_test::file_mode(dir / "caches/os"), 0711u);
}

TEST_F(OSFixture, CacheLinkMustBeNewerThanOsRelease) {
  // The fixture file itself: its change time lies in the past, so a link one
  // second newer is not dated in the future.
  OS::OS_RELEASE_FILE = halyard_test::os_release_fixture("debian12");
  const time_t newest = os_release_newest(OS::OS_RELEASE_FILE);
  ::mkdir((dir / "caches").c_str(), 0711);
  ::mkdir((dir / "caches/os").c_str(), 0711);
  make_link("linux|debian|11|5|1", OS::IDENTITY_CACHE_LINK);

  set_link_time(OS::IDENTITY_CACHE_LINK, newest + 1);
  OS::clear_cache();
  EXPECT_EQ(OS::major(), "11") << "a newer link is believed";

  // Same second: not trusted, os-release is read (and, as root, the link rewritten).
  set_link_time(OS::IDENTITY_CACHE_LINK, newest);
  OS::clear_cache();
  EXPECT_EQ(OS::major(), "12");
  if (::geteuid() == 0) {
    EXPECT_EQ(link_target(OS::IDENTITY_CACHE_LINK), "linux|debian|12|0|0");
  }
}

TEST_F(OSFixture, CacheLinkOlderThanOsReleaseChangeTimeIsRewritten) {
  // Packages install os-release with the modification time of the build:
  // a cache newer than that but older than the installation is stale.
  use_fixture("debian12");
  const time_t now = os_release_newest(OS::OS_RELEASE_FILE);
  const struct timespec old[2] = {{now - 100000, 0}, {now - 100000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, OS::OS_RELEASE_FILE.c_str(), old, 0), 0);
  ::mkdir((dir / "caches").c_str(), 0711);
  ::mkdir((dir / "caches/os").c_str(), 0711);
  make_link("linux|debian|11|0|0", OS::IDENTITY_CACHE_LINK);
  set_link_time(OS::IDENTITY_CACHE_LINK, now - 50000);
  OS::clear_cache();
  EXPECT_EQ(OS::major(), "12");
}

TEST_F(OSFixture, CacheLinkDatedInTheFutureIsRebuilt) {
  use_fixture("debian12");
  ::mkdir((dir / "caches").c_str(), 0711);
  ::mkdir((dir / "caches/os").c_str(), 0711);
  make_link("linux|debian|11|5|1", OS::IDENTITY_CACHE_LINK);
  set_link_time(OS::IDENTITY_CACHE_LINK, ::time(nullptr) + 86400);
  OS::clear_cache();
  EXPECT_EQ(OS::major(), "12");
  if (::geteuid() == 0) {
    EXPECT_EQ(link_target(OS::IDENTITY_CACHE_LINK), "linux|debian|12|0|0");
  }
}

TEST_F(OSFixture, CustomIdentityPinsTheCacheAndSurvivesFlush) {
  use_fixture("debian12");
  ::mkdir((dir / "caches").c_str(), 0711);
  ::mkdir((dir / "caches/os").c_str(), 0711);
  make_link("linux|almalinux|9|2|0", OS::IDENTITY_CACHE_LINK);
  set_link_time(OS::IDENTITY_CACHE_LINK, 1000);
  make_link("anything", OS::CUSTOM_IDENTITY_LINK);
  OS::clear_cache();
  EXPECT_EQ(OS::data_class(), "Almalinux9");
  EXPECT_EQ(OS::flush_disk_caches(), 0);
  EXPECT_EQ(link_target(OS::IDENTITY_CACHE_LINK), "linux|almalinux|9|2|0");

  ::unlink(OS::CUSTOM_IDENTITY_LINK.c_str());
  EXPECT_EQ(OS::flush_disk_caches(), 1);
  EXPECT_EQ(link_target(OS::IDENTITY_CACHE_LINK), "");
  OS::clear_cache_after_cloudlinux_update();
  EXPECT_EQ(OS::data_class(), "Debian12");
}

TEST_F(OSFixture, MalformedCacheLinksAreNotBelieved) {
  use_fixture("debian12");
  ::mkdir((dir / "caches").c_str(), 0711);
  ::mkdir((dir / "caches/os").c_str(), 0711);
  make_link("x", OS::CUSTOM_IDENTITY_LINK);  // trusted whatever its age: only the content can fail
  for (const char* bad : {"linux|debian|12", "linux|debian|12|0|0|9", "linux||12|0|0", "linux|debian|12|x|0",
                          "linux|Debian/../x|12|0|0", "linux|debian|99999999999|0|0"}) {
    make_link(bad, OS::IDENTITY_CACHE_LINK);
    OS::clear_cache();
    EXPECT_EQ(OS::data_class(), "Debian12") << bad;
  }
}
