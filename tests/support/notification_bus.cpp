/*
 * Sets up a private D-Bus session bus in a temporary folder: it writes the configuration,
 * redirects DBUS_SESSION_BUS_ADDRESS, starts the daemon and then, if wanted, the recorder. Each
 * step returns early on failure, leaving ready_ false. The variable belongs to the whole test
 * process, so the destructor puts back the earlier state once both children have ended.
 */
#include "support/notification_bus.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "core/files.h"
#include "support/tool_record.h"
#include "support/waiting.h"

namespace quorrel::test {

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

NotificationBus::NotificationBus(bool withService) {
  const std::string socket = dir_ / "bus";
  const std::string config =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>session</type>\n"
      "  <listen>unix:path=" + socket + "</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <policy context=\"default\">\n"
      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "    <allow eavesdrop=\"true\"/>\n"
      "    <allow own=\"*\"/>\n"
      "  </policy>\n"
      "</busconfig>\n";
  if (!writeTextFile(dir_ / "bus.conf", config)) return;
  const char* old = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Kept apart from the text, so that a variable set to an empty value is restored as empty rather
  // than removed.
  hadAddress_ = old != nullptr;
  if (old) oldAddress_ = old;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
  // --nofork keeps the daemon in the process spawned here; otherwise proc->kill() in the
  // destructor would miss it.
  SpawnOptions daemon{"/usr/bin/dbus-daemon", {"--config-file=" + (dir_ / "bus.conf"), "--nofork"}};
  daemon.endsWithAgent = true;
  daemon_ = spawnProcess(daemon);
  // A successful spawn does not mean the bus is listening yet, so the socket file is awaited
  // before anything connects.
  if (!daemon_ || !eventually([&] { return exists(socket); }, std::chrono::seconds(10))) return;
  if (withService) {
    SpawnOptions service{"/usr/bin/python3",
                         {std::string(QUORREL_SOURCE_DIR) + "/tests/testbed/notification-recorder",
                          dir_ / "shown.jsonl", dir_ / "ready"}};
    service.endsWithAgent = true;
    service_ = spawnProcess(service);
    // The recorder gets this path as its last argument; the file's appearance is taken as its sign
    // that it is up.
    if (!service_ || !eventually([&] { return exists(dir_ / "ready"); }, std::chrono::seconds(20)))
      return;
  }
  ready_ = true;
}

NotificationBus::~NotificationBus() {
  // The recorder is stopped before the bus it uses. dir_ is destroyed only after this body, so its
  // files outlast both processes.
  for (const auto& proc : {service_, daemon_}) {
    if (!proc) continue;
    proc->kill();
    proc->wait();
  }
  if (hadAddress_) ::setenv("DBUS_SESSION_BUS_ADDRESS", oldAddress_.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

std::vector<json> NotificationBus::shown() const { return recordLines(dir_ / "shown.jsonl"); }

}  // namespace quorrel::test
