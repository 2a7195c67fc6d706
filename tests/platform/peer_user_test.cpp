// Telling whose process is at the other end of a loopback connection, and
// what that costs per connection (the page opens one per poll).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "platform/platform.h"

namespace quorrel {
namespace {

// A listening loopback socket on a free port; its address in `address`.
int listenOnLoopback(sockaddr_in& address) {
  const int listener = platform::openSocket(AF_INET, SOCK_STREAM, 0);
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return -1;
  return listener;
}

// Microseconds per call of peerIsOwnUser(fd), over `rounds` calls that must
// all answer `expected`.
long long microsecondsPerCheck(int fd, bool expected, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (platform::peerIsOwnUser(fd) != expected) {
      ADD_FAILURE() << "the answer changed in round " << i;
      return -1;
    }
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start)
             .count() /
         rounds;
}

TEST(PeerUser, ThisUsersConnectionIsOwnAndAnUnconnectedSocketIsNot) {
  sockaddr_in address{};
  const int listener = listenOnLoopback(address);
  ASSERT_GE(listener, 0);
  const int client = platform::openSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  EXPECT_TRUE(platform::peerIsOwnUser(accepted));
  EXPECT_FALSE(platform::peerIsOwnUser(listener)) << "no peer at all";
  std::printf("telling the peer's user: %lld us per connection\n",
              microsecondsPerCheck(accepted, true, 200));

  ::close(accepted);
  ::close(client);
  ::close(listener);
}

// A proxy core carries connections for anyone who reaches its listeners: a
// connection it opens is refused although it runs as the user, while the
// user's other connections still pass. The core here is a child holding as
// many descriptors as a busy core, and the check's cost with it running is
// what the page pays per connection while connected.
TEST(PeerUser, AConnectionFromACarrierIsRefusedAndOnlyThatOne) {
  sockaddr_in address{};
  const int listener = listenOnLoopback(address);
  ASSERT_GE(listener, 0);
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  constexpr int busyDescriptors = 800;
  const pid_t core = ::fork();
  if (core == 0) {
    // Only system calls after the fork: the test may have threads.
    ::close(ready[0]);
    ::close(hold[1]);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    for (int i = 0; i < busyDescriptors; ++i) {
      if (::dup(other) < 0) ::_exit(3);
    }
    if (::write(ready[1], "r", 1) != 1) ::_exit(4);
    char byte;
    while (::read(hold[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ASSERT_GT(core, 0);
  ::close(ready[1]);
  ::close(hold[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child could not connect or open its descriptors";
  const int fromCore = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(fromCore, 0);
  const int client = platform::openSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int fromUser = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(fromUser, 0);

  EXPECT_TRUE(platform::peerIsOwnUser(fromCore)) << "not yet a carrier";
  platform::addCarrier(core);
  EXPECT_FALSE(platform::peerIsOwnUser(fromCore));
  EXPECT_TRUE(platform::peerIsOwnUser(fromUser));
  const long long each = microsecondsPerCheck(fromUser, true, 200);
  std::printf("telling the peer's user with a carrier of %d descriptors running: %lld us per connection\n",
              busyDescriptors, each);
  platform::removeCarrier(core);
  EXPECT_TRUE(platform::peerIsOwnUser(fromCore)) << "an ended carrier's pid taints nothing";

  ::close(hold[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(core, &status, 0), core);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  for (int fd : {fromCore, fromUser, client, listener}) ::close(fd);
}

}  // namespace
}  // namespace quorrel
