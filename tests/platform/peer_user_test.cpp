// Telling whose process is at the other end of a loopback connection, and
// what that costs per connection (the page opens one per poll).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "platform/platform.h"

namespace quorrel {
namespace {

TEST(PeerUser, ThisUsersConnectionIsOwnAndAnUnconnectedSocketIsNot) {
  const int listener = platform::openSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  const int client = platform::openSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  EXPECT_TRUE(platform::peerIsOwnUser(accepted));
  EXPECT_FALSE(platform::peerIsOwnUser(listener)) << "no peer at all";

  constexpr int rounds = 200;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) ASSERT_TRUE(platform::peerIsOwnUser(accepted));
  const auto each = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start) / rounds;
  std::printf("telling the peer's user: %lld us per connection\n", static_cast<long long>(each.count()));

  ::close(accepted);
  ::close(client);
  ::close(listener);
}

}  // namespace
}  // namespace quorrel
