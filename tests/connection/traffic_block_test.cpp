// The ports held while traffic is blocked: both or neither, released whole,
// and the answer a web request gets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "connection/traffic_block.h"
#include "net/ports.h"

namespace quorrel {
namespace {

TEST(TrafficBlock, HoldsBothPortsOrNeitherAndLetsThemGo) {
  const int socks = freePort(), http = freePort();
  ASSERT_GT(socks, 0);
  ASSERT_GT(http, 0);
  ASSERT_NE(socks, http);

  ASSERT_TRUE(holdPorts(socks, http));
  EXPECT_TRUE(holdingPorts());
  EXPECT_FALSE(portFree(socks));
  EXPECT_FALSE(portFree(http));
  // Held again on other ports: the first hold ends.
  const int otherHttp = freePort();
  ASSERT_TRUE(holdPorts(socks, otherHttp));
  EXPECT_TRUE(portFree(http));
  releasePorts();
  EXPECT_FALSE(holdingPorts());
  EXPECT_TRUE(portFree(socks));
  EXPECT_TRUE(portFree(otherHttp));

  // Another program on one of them: nothing is held, so the caller puts
  // the user's own settings back instead of pointing them at a stranger.
  const int taken = openLoopbackListener(http);
  ASSERT_GE(taken, 0);
  EXPECT_FALSE(holdPorts(socks, http));
  EXPECT_FALSE(holdingPorts());
  EXPECT_TRUE(portFree(socks));
  close(taken);
  releasePorts();  // nothing held: nothing to do
}

TEST(TrafficBlock, TheAnswerIsAWholeClosing503Page) {
  const std::string answer = blockedAnswer();
  ASSERT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u);
  const size_t end = answer.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  const std::string head = answer.substr(0, end + 2), body = answer.substr(end + 4);
  EXPECT_NE(head.find("\r\nConnection: close"), std::string::npos);
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_NE(body.find("Quorrel lost the connection. Open Quorrel to reconnect."), std::string::npos);
}

}  // namespace
}  // namespace quorrel
