#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>

#include "net/tcp_ping.h"

namespace quorrel {
namespace {

// A listening socket on a loopback address with a port chosen by the system.
// Connects complete in the kernel's backlog; nothing needs to accept them.
class Listener {
 public:
  explicit Listener(int family) {
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_storage addr{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 64) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(TcpPing, JoinsAddressAndPortWithBracketsForIPv6) {
  EXPECT_EQ(joinHostPort("127.0.0.1", 47199), "127.0.0.1:47199");
  EXPECT_EQ(joinHostPort("::1", 2087), "[::1]:2087");
  EXPECT_EQ(joinHostPort("fe80::1%lo", 80), "[fe80::1%lo]:80");
}

TEST(TcpPing, AllFiveConnectsToALoopbackListenerSucceed) {
  Listener listener(AF_INET);
  ASSERT_TRUE(listener.ok());
  auto [ping, loss] = tcpPing("127.0.0.1", listener.port());
  EXPECT_EQ(loss, 0);
  EXPECT_GE(ping, 0);
  EXPECT_LT(ping, 700);
  // The whole milliseconds of all five connects, divided among them.
  EXPECT_NEAR(ping * 5, std::round(ping * 5), 1e-9);
  // A host name goes through the system resolver.
  EXPECT_EQ(tcpPing("localhost", listener.port()).second, 0);
}

TEST(TcpPing, ReachesAnIPv6AddressThroughItsBrackets) {
  Listener listener(AF_INET6);
  if (!listener.ok()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  EXPECT_TRUE(connectWithin(joinHostPort("::1", listener.port()), std::chrono::milliseconds(700)));
  EXPECT_EQ(tcpPing("::1", listener.port()).second, 0);
}

TEST(TcpPing, UnreachableHostsGive9999And100) {
  int closedPort;
  {
    Listener gone(AF_INET);
    ASSERT_TRUE(gone.ok());
    closedPort = gone.port();
  }
  EXPECT_EQ(tcpPing("127.0.0.1", closedPort), std::make_pair(9999.0, 100.0));
  EXPECT_EQ(tcpPing("no-such-host.invalid", 47199), std::make_pair(9999.0, 100.0));
  EXPECT_EQ(tcpPing("", 47199), std::make_pair(9999.0, 100.0));
}

}  // namespace
}  // namespace quorrel
