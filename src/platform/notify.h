#pragma once
// System notifications: a short title and text shown by the desktop outside
// any page. What to tell and when is decided above; this only shows one.
#include <string>

namespace quorrel::platform {

// Shows one notification from Quorrel: on macOS through the AppleScript
// runner (tools().osascript), on Linux through the desktop's notification
// service on the session bus (gdbusPath()). The texts always reach the
// system as texts, never as script or call syntax, whatever they hold.
// Returns "" once the system took it, else what failed. Blocks while the
// tool runs (a few seconds at most); starts a process: never under `mu`.
std::string showNotification(const std::string& title, const std::string& text);

// The D-Bus command-line tool the Linux notifier runs (Debian's gdbus from
// libglib2.0-bin). Tests point it at a stand-in before anything runs; read
// freely afterwards. Unused on macOS.
std::string& gdbusPath();

}  // namespace quorrel::platform
