// The system's notices on Linux: a change of the network arrives as a
// notice without polling, and close() ends a wait for one.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "platform/system_events.h"

namespace quorrel::platform {
namespace {

using namespace std::chrono_literals;

TEST(SystemEvents, CloseEndsAWaitForANotice) {
  auto events = openSystemEvents();
  ASSERT_TRUE(events);
  auto waiting = std::async(std::launch::async, [&] { return events->next(); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "a notice out of nothing";
  events->close();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(events->next()) << "a closed notifier waited again";
}

// In a network namespace of its own (root only), so that the machine's own
// network is never touched: bringing its loopback interface up is a change.
TEST(SystemEvents, AnInterfaceComingUpIsANetworkNotice) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
  // Namespaces belong to a thread: this one's ends with it.
  auto seen = std::async(std::launch::async, []() -> std::optional<SystemEvent> {
    if (::unshare(CLONE_NEWNET) != 0) return std::nullopt;
    auto events = openSystemEvents();
    if (!events) return std::nullopt;
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    bool up = sock >= 0 && ::ioctl(sock, SIOCGIFFLAGS, &request) == 0 &&
              (request.ifr_flags |= IFF_UP, ::ioctl(sock, SIOCSIFFLAGS, &request) == 0);
    if (sock >= 0) ::close(sock);
    if (!up) return std::nullopt;
    return events->next();
  });
  ASSERT_EQ(seen.wait_for(5s), std::future_status::ready) << "no notice of the change";
  auto event = seen.get();
  ASSERT_TRUE(event) << "the namespace, its notifier or the interface could not be set up";
  EXPECT_EQ(*event, SystemEvent::networkChanged);
}

}  // namespace
}  // namespace quorrel::platform
