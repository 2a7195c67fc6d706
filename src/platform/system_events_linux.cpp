#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/process.h"
#include "platform/system_events.h"

namespace quorrel::platform {

namespace {

// A route socket subscribed to link, address and route changes; a timer on
// the wall clock set far ahead that the kernel cancels when the clock is set
// and on every resume from suspend; and a pipe that close() writes to.
class LinuxEvents final : public SystemEvents {
 public:
  LinuxEvents(int netlink, int clock, int wakeRead, int wakeWrite)
      : netlink_(netlink), clock_(clock), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}
  ~LinuxEvents() override {
    for (int fd : {netlink_, clock_, wakeRead_, wakeWrite_}) ::close(fd);
  }

  std::optional<SystemEvent> next() override {
    for (;;) {
      pollfd fds[3] = {{wakeRead_, POLLIN, 0}, {netlink_, POLLIN, 0}, {clock_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (fds[0].revents || fds[1].revents & POLLNVAL || fds[2].revents & (POLLERR | POLLNVAL))
        return std::nullopt;
      // An overflow of the socket's queue shows as an error (ENOBUFS), which
      // the drain's read clears.
      if (fds[1].revents & (POLLIN | POLLERR)) {
        if (!drainNetlink()) return std::nullopt;
        return SystemEvent::networkChanged;
      }
      if (fds[2].revents & POLLIN) {
        // A read of a cancelled timer fails with ECANCELED; either way it
        // must be armed again to hear of the next one.
        uint64_t expirations;
        (void)::read(clock_, &expirations, sizeof expirations);
        if (!armClock(clock_)) return std::nullopt;
        return SystemEvent::powerOrClock;
      }
    }
  }

  void close() override {
    const char byte = 1;
    (void)::write(wakeWrite_, &byte, 1);
  }

  // Far ahead on the wall clock, cancelled when the clock is set or the
  // machine resumes.
  static bool armClock(int fd) {
    itimerspec at{};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    at.it_value.tv_sec = now.tv_sec + 10L * 365 * 24 * 3600;
    return ::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &at, nullptr) == 0;
  }

 private:
  // What is queued is one notice however many messages it holds. An
  // overflow (ENOBUFS) lost some, which still means something changed.
  bool drainNetlink() {
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(netlink_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  int netlink_, clock_, wakeRead_, wakeWrite_;
};

}  // namespace

std::unique_ptr<SystemEvents> openSystemEvents() {
  int netlink = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (netlink < 0) return nullptr;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                    RTMGRP_IPV6_ROUTE;
  int clock = -1;
  int wake[2] = {-1, -1};
  if (::bind(netlink, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (clock = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC)) < 0 ||
      !LinuxEvents::armClock(clock) || !closeOnExecPipe(wake)) {
    for (int fd : {netlink, clock, wake[0], wake[1]})
      if (fd >= 0) ::close(fd);
    return nullptr;
  }
  return std::make_unique<LinuxEvents>(netlink, clock, wake[0], wake[1]);
}

}  // namespace quorrel::platform
