#pragma once
// What the system tells of the machine's network and sleep, as it happens:
// read from its own notifications (a netlink route socket on Linux, the
// Darwin notification center on macOS), so that nobody has to poll for a
// wake or a move to another network.
#include <memory>
#include <optional>

namespace quorrel::platform {

enum class SystemEvent {
  // An interface, address or route came, went or changed. A burst of such
  // changes may come as one notice.
  networkChanged,
  // The machine went to sleep or woke, or the wall clock was set; whether it
  // slept is for the reader to tell (the wall clock ran ahead of the
  // monotonic one).
  powerOrClock,
};

class SystemEvents {
 public:
  virtual ~SystemEvents() = default;
  // Blocks until the system tells of something; nullopt once close() was
  // called or the notifications broke down (then for good).
  virtual std::optional<SystemEvent> next() = 0;
  // Makes the pending and every later next() return nullopt. Never blocks;
  // callable from any thread.
  virtual void close() = 0;
};

// The system's notices for this process; nullptr when the system would not
// give them (the caller then learns of changes only by its own checks).
// Never blocks for long.
std::unique_ptr<SystemEvents> openSystemEvents();

}  // namespace quorrel::platform
