#pragma once
// A private session bus for one test: its own dbus-daemon, optionally with
// the recording notification service (tests/testbed/notification-recorder)
// on it, and DBUS_SESSION_BUS_ADDRESS pointing at it (gdbus, the agent's
// Linux notifier, finds the bus by it) until the object goes away. Create it
// before any task of the agent that may start gdbus runs.
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace quorrel::test {

class NotificationBus {
 public:
  explicit NotificationBus(bool withService = true);
  ~NotificationBus();
  NotificationBus(const NotificationBus&) = delete;
  NotificationBus& operator=(const NotificationBus&) = delete;

  // The bus (and the service, when asked for) answer.
  bool ready() const { return ready_; }
  // Each Notify call the service took, in order: {"app", "replaces",
  // "icon", "title", "body", "actions", "timeout", "at"} ("at": the
  // monotonic clock's seconds when it arrived).
  std::vector<json> shown() const;

 private:
  TempDir dir_;
  std::shared_ptr<Process> daemon_;
  std::shared_ptr<Process> service_;
  std::string oldAddress_;
  bool hadAddress_ = false;
  bool ready_ = false;
};

}  // namespace quorrel::test
