/*
 * Tests Kill::AppPort, which finds processes listening on given TCP ports. It matches listening
 * rows of the tcp and tcp6 socket tables with the socket inodes named by each process's fd links,
 * and it can spare listeners on listed local addresses. One test builds a fake proc tree to check
 * the matching and the address handling. The other forks real listeners and checks that
 * kill_apps_on_ports ends only the targeted child.
 */
#include "Halyard/Kill/AppPort.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FakeProc.hpp"
#include "ProcTestUtil.hpp"

using namespace Halyard::Kill::AppPort;

namespace {

// Listening socket on 127.0.0.1, any free port; answers (fd, port).
std::pair<int, int> listen_loopback() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays zero from value-initialisation, so bind picks a free port, which getsockname
  // reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If any step fails, the function answers fd -1 and port 0, which the callers check.
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) return {-1, 0};
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return {s, ntohs(a.sin_port)};
}

// A child of the test that listens on a loopback port until signalled.
pid_t listener_child(int& port) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // The child keeps the descriptor open, so the port stays bound until the child ends.
    auto [fd, got] = listen_loopback();
    (void)fd;
    // The port goes to the parent as raw int bytes over the pipe. A short write ends the child
    // with status 1.
    if (::write(p[1], &got, sizeof got) != sizeof got) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(p[1]);
  port = 0;
  // A short read, as from a child that died first, leaves port 0, which the ASSERT_GT checks below
  // catch.
  if (::read(p[0], &port, sizeof port) != sizeof port) port = 0;
  ::close(p[0]);
  return pid;
}

}  // namespace

TEST(AppPort, FindsListenersFromTheSocketTables) {
  halyard_test::FakeProc proc;
  std::filesystem::create_directories(proc.dir() / "net");
  // Fills the columns between the state and the inode.
  const char* tail = " 00000000:00000000 00:00000000 00000000     0        0 ";
  std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // Only state 0A counts as listening. Row 3 has state 01, so its owner, pid 503, appears in no
  // answer.
  halyard_test::spew(proc.dir() / "net/tcp",
                     header +
                         "   0: 0100007F:1F90 00000000:0000 0A" + tail + "1111 1 0 100 0 0 10 0\n" +  // 127.0.0.1:8080
                         "   1: 0200007F:1F90 00000000:0000 0A" + tail + "2222 1 0 100 0 0 10 0\n" +  // 127.0.0.2:8080
                         "   2: 0100007F:1F91 00000000:0000 0A" + tail + "3333 1 0 100 0 0 10 0\n" +  // port 8081
                         "   3: 0100007F:1F90 0100007F:D431 01" + tail + "4444 1 0 100 0 0 10 0\n");  // connected
  halyard_test::spew(proc.dir() / "net/tcp6",
                     header +
                         "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A" + tail +
                         "5555 1 0 100 0 0 10 0\n" +  // [::1]:8080
                         "   1: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A" + tail +
                         "6666 1 0 100 0 0 10 0\n");  // [::ffff:127.0.0.1]:8080
  int pid = 500;
  // Pids 500 to 505 each hold one socket as fd 3, linked to "socket:[inode]" in inode order. So
  // 500 owns 1111, and so on up to 505, which owns 6666.
  for (const char* inode : {"1111", "2222", "3333", "4444", "5555", "6666"}) {
    proc.add({.pid = pid});
    std::filesystem::create_directories(proc.dir() / (std::to_string(pid) + "/fd"));
    std::filesystem::create_symlink(std::string("socket:[") + inode + "]",
                                    proc.dir() / (std::to_string(pid) + "/fd/3"));
    ++pid;
  }
  EXPECT_EQ(find_listeners({8080}), (std::vector<pid_t>{500, 501, 504, 505}));
  EXPECT_EQ(find_listeners({8080, 8081}), (std::vector<pid_t>{500, 501, 502, 504, 505}));
  EXPECT_EQ(find_listeners({8080}, {"127.0.0.1"}), (std::vector<pid_t>{501, 504}));
  EXPECT_EQ(find_listeners({8080}, {"::1", "127.0.0.2", "not an address"}), (std::vector<pid_t>{500, 505}));
  EXPECT_TRUE(find_listeners({9999}).empty());
  // Named with the address and port each holds, for the note before the kill.
  const auto named = listeners({8080, 8081}, {"127.0.0.2"});
  std::vector<std::string> shown;
  for (const auto& l : named) shown.push_back(std::to_string(l.pid) + " " + l.address + ":" + std::to_string(l.port));
  EXPECT_EQ(shown, (std::vector<std::string>{"500 127.0.0.1:8080", "502 127.0.0.1:8081", "504 [::1]:8080",
                                             "505 [::ffff:127.0.0.1]:8080"}));
  EXPECT_TRUE(listening({8081}));
  EXPECT_FALSE(listening({9999}));
}

TEST(AppPort, KillsTheRealListenerOfALoopbackPortAndNothingElse) {
  halyard_test::Children kids;
  int port_a = 0, port_b = 0;
  pid_t a = kids.add(listener_child(port_a));
  pid_t b = kids.add(listener_child(port_b));
  ASSERT_GT(port_a, 0);
  ASSERT_GT(port_b, 0);
  // The test process listens too, and find_listeners must leave the calling process out.
  auto [own_fd, own_port] = listen_loopback();  // the caller's own listener
  ASSERT_GE(own_fd, 0);

  // Only our own children may be targets: stop before any signal otherwise.
  ASSERT_EQ(find_listeners({port_a}), std::vector<pid_t>{a});
  ASSERT_EQ(find_listeners({port_b}), std::vector<pid_t>{b});
  ASSERT_TRUE(find_listeners({own_port}).empty());
  // The call answers true when it killed a listener; here that is child a only.
  EXPECT_TRUE(kill_apps_on_ports({port_a}, false, {}, 1));
  EXPECT_TRUE(halyard_test::child_ended(a));
  EXPECT_FALSE(halyard_test::child_ended(b));
  // Excluded address: spared.
  EXPECT_FALSE(kill_apps_on_ports({port_b}, false, {"127.0.0.1"}, 1));
  EXPECT_FALSE(halyard_test::child_ended(b));
  // The caller itself is never a target.
  EXPECT_FALSE(kill_apps_on_ports({own_port}, false, {}, 1));
  ::close(own_fd);
}
