/*
 * Measures TCP connects to listeners on this machine, by IPv4, IPv6 and host name, and to places
 * where no connect can succeed. tcpPing returns a pair, the average connect time in milliseconds
 * and the loss in percent; joinHostPort builds the address text that connectWithin takes.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cmath>

#include "net/tcp_ping.h"
#include "support/loopback_listener.h"

namespace quorrel {
namespace {

TEST(TcpPing, JoinsAddressAndPortWithBracketsForIPv6) {
  EXPECT_EQ(joinHostPort("127.0.0.1", 47199), "127.0.0.1:47199");
  EXPECT_EQ(joinHostPort("::1", 2087), "[::1]:2087");
  // The zone after % stays inside the brackets with the address.
  EXPECT_EQ(joinHostPort("fe80::1%lo", 80), "[fe80::1%lo]:80");
}

TEST(TcpPing, AllFiveConnectsToALoopbackListenerSucceed) {
  test::LoopbackListener listener(AF_INET);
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
  test::LoopbackListener listener(AF_INET6);
  if (!listener.ok()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  EXPECT_TRUE(connectWithin(joinHostPort("::1", listener.port()), std::chrono::milliseconds(700)));
  EXPECT_EQ(tcpPing("::1", listener.port()).second, 0);
}

TEST(TcpPing, UnreachableHostsGive9999And100) {
  // The listener lends a port number that was just valid, and the end of the block closes it, so
  // the connects that follow are refused.
  int closedPort;
  {
    test::LoopbackListener gone(AF_INET);
    ASSERT_TRUE(gone.ok());
    closedPort = gone.port();
  }
  EXPECT_EQ(tcpPing("127.0.0.1", closedPort), std::make_pair(9999.0, 100.0));
  // The .invalid domain is reserved and never resolves, so this covers a failed lookup rather than
  // a refused connect.
  EXPECT_EQ(tcpPing("no-such-host.invalid", 47199), std::make_pair(9999.0, 100.0));
  EXPECT_EQ(tcpPing("", 47199), std::make_pair(9999.0, 100.0));
}

}  // namespace
}  // namespace quorrel
