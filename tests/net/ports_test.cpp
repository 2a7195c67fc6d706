/*
 * Checks the local port helpers against real loopback sockets. A LoopbackListener keeps its port
 * taken while it is open, and ports from freePort serve as input for portFree and listenerPorts.
 * None of these answers reserves a port, so another process can still take one between two calls.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "net/ports.h"
#include "support/loopback_listener.h"

namespace quorrel {
namespace {

TEST(LocalPorts, TakenPortIsNotFreeAndBecomesFreeWhenReleased) {
  test::LoopbackListener other;
  ASSERT_NE(other.port(), 0);
  EXPECT_FALSE(portFree(other.port()));
  other.close();
  EXPECT_TRUE(portFree(other.port()));
  // Testing must not keep the port: it is still free afterwards.
  EXPECT_TRUE(portFree(other.port()));
}

TEST(LocalPorts, PortsOutsideTheRangeAreNeverFree) {
  // Cut to 16 bits, -1 would become 65535 and 65536 would become 0, which asks the system for
  // whichever port it likes; the range has to be checked first.
  EXPECT_FALSE(portFree(-1));
  EXPECT_FALSE(portFree(65536));
}

TEST(LocalPorts, FreePortIsATemporaryPortThatCanBeOpened) {
  int low = 1024, high = 65535;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  // Without this file the wide bounds set above stay in force.
  if (range) range >> low >> high;
  for (int i = 0; i < 3; ++i) {
    int port = freePort();
    ASSERT_NE(port, 0);
    EXPECT_GE(port, low);
    EXPECT_LE(port, high);
    EXPECT_TRUE(portFree(port));
  }
}

TEST(LocalPorts, LiveListenersGetTheirPreferredPairOrTwoOtherDistinctPorts) {
  test::LoopbackListener takenA, takenB;
  int socks = -1, http = -1;
  // The preferred pair, when both are free.
  int freeA = freePort(), freeB = freePort();
  ASSERT_GT(freeA, 0);
  ASSERT_GT(freeB, 0);
  // Neither freePort call holds its port, so both may return the same number, which cannot serve
  // as a pair.
  if (freeA != freeB) {
    ASSERT_TRUE(listenerPorts(freeA, freeB, socks, http));
    EXPECT_EQ(socks, freeA);
    EXPECT_EQ(http, freeB);
  }
  // Either one taken: two others, never 0, never the same, never a taken one.
  for (auto [preferredSocks, preferredHttp] :
       {std::pair{takenA.port(), freeA}, std::pair{freeA, takenB.port()},
        std::pair{takenA.port(), takenB.port()}}) {
    // Replacement ports can differ from call to call, so a rare clash gets 20 chances for each
    // pair.
    for (int round = 0; round < 20; ++round) {
      ASSERT_TRUE(listenerPorts(preferredSocks, preferredHttp, socks, http));
      EXPECT_GT(socks, 0);
      EXPECT_GT(http, 0);
      EXPECT_NE(socks, http);
      EXPECT_NE(socks, takenA.port());
      EXPECT_NE(http, takenB.port());
    }
  }
}

}  // namespace
}  // namespace quorrel
