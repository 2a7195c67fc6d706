#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/process.h"
#include "platform/system_events.h"

// The Darwin notification center's client calls, in libSystem. The cross
// build's headers lack <notify.h>, so the few calls used are declared here
// from their documented signatures.
extern "C" {
uint32_t notify_register_file_descriptor(const char* name, int* notify_fd, int flags,
                                         int* out_token);
uint32_t notify_cancel(int token);
}

namespace quorrel::platform {

namespace {

constexpr uint32_t notifyOK = 0;
constexpr int notifyReuse = 1;  // register another name on the same descriptor

// Posted by the configuration daemon on any change of the network setup.
constexpr const char* networkChange = "com.apple.system.config.network_change";
// Posted by power management as the machine begins to sleep or to wake.
constexpr const char* powerState = "com.apple.powermanagement.systempowerstate";
// Posted when the wall clock is set.
constexpr const char* clockSet = "com.apple.system.clock_set";

// One notification descriptor for every name: each notice is its token, 4
// bytes in network order. A pipe that close() writes to ends a wait.
class MacEvents final : public SystemEvents {
 public:
  MacEvents(int notifyFd, int networkToken, int wakeRead, int wakeWrite)
      : notifyFd_(notifyFd), networkToken_(networkToken), wakeRead_(wakeRead),
        wakeWrite_(wakeWrite) {}
  ~MacEvents() override {
    for (int token : tokens_) notify_cancel(token);  // closes the descriptor with the last
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

  void keep(int token) { tokens_[count_++] = token; }

  std::optional<SystemEvent> next() override {
    for (;;) {
      pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {notifyFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (fds[0].revents) return std::nullopt;
      if (fds[1].revents & (POLLERR | POLLNVAL | POLLHUP)) return std::nullopt;
      if (!(fds[1].revents & POLLIN)) continue;
      int32_t token;
      ssize_t n = ::read(notifyFd_, &token, sizeof token);
      if (n < 0 && errno == EINTR) continue;
      if (n != sizeof token) return std::nullopt;
      return static_cast<int>(ntohl(static_cast<uint32_t>(token))) == networkToken_
                 ? SystemEvent::networkChanged
                 : SystemEvent::powerOrClock;
    }
  }

  void close() override {
    const char byte = 1;
    (void)::write(wakeWrite_, &byte, 1);
  }

 private:
  int notifyFd_, networkToken_, wakeRead_, wakeWrite_;
  int tokens_[3] = {};
  int count_ = 0;
};

}  // namespace

std::unique_ptr<SystemEvents> openSystemEvents() {
  int notifyFd = -1, network = -1, power = -1, clock = -1;
  if (notify_register_file_descriptor(networkChange, &notifyFd, 0, &network) != notifyOK)
    return nullptr;
  int wake[2] = {-1, -1};
  if (notify_register_file_descriptor(powerState, &notifyFd, notifyReuse, &power) != notifyOK ||
      notify_register_file_descriptor(clockSet, &notifyFd, notifyReuse, &clock) != notifyOK ||
      !closeOnExecPipe(wake)) {
    for (int token : {network, power, clock})
      if (token != -1) notify_cancel(token);
    return nullptr;
  }
  auto events = std::make_unique<MacEvents>(notifyFd, network, wake[0], wake[1]);
  for (int token : {network, power, clock}) events->keep(token);
  // The library's descriptor is not close-on-exec by itself.
  if (::fcntl(notifyFd, F_SETFD, FD_CLOEXEC) != 0) return nullptr;
  return events;
}

}  // namespace quorrel::platform
