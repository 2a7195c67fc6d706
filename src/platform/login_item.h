#pragma once
// The system's own way of starting the agent when the user logs in: on macOS
// a LaunchAgent property list in ~/Library/LaunchAgents, elsewhere an XDG
// autostart entry in ~/.config/autostart. Either runs the program it names
// with the one argument atLoginOption, which tells the agent that nobody
// is waiting for its page. Only files of the user's are touched; none
// touches the shared state. File I/O: never under `mu`.
#include <optional>
#include <string>

namespace quorrel::platform {

// The one option the agent reads: a start by the system at login.
inline constexpr const char* atLoginOption = "--at-login";

// The login item's name: the bundle identifier's own reverse-DNS name, made
// distinct from it, so that launchd's job for the item is never confused
// with the one LaunchServices gives the app opened by hand.
inline constexpr const char* loginItemLabel = "app.quorrel.mac.login";

// Where this system keeps the login item under HOME:
// ~/Library/LaunchAgents/app.quorrel.mac.login.plist on macOS,
// ~/.config/autostart/app.quorrel.mac.login.desktop elsewhere (the XDG
// default; the agent reads no environment settings, so XDG_CONFIG_HOME is
// not followed). "" when HOME is unset. Never blocks.
std::string loginItemPath();

// The login item's whole text for `program` on this system. nullopt when
// the path cannot be named in it: not UTF-8, or holding a control character.
std::optional<std::string> loginItemText(const std::string& program);

// Both systems' texts, whichever system runs (so that each is checked on
// Linux). A LaunchAgent: RunAtLoad, ProgramArguments = program and
// atLoginOption, no KeepAlive; its process group is left alone when the
// agent ends, so that nothing an update starts (the opener of the new
// build) is ended with the old one.
// An autostart entry: Exec quoted as the Desktop Entry rules ask (quotes,
// backslashes, `$`, backquotes and `%` escaped). nullopt as above.
std::optional<std::string> launchAgentText(const std::string& program);
std::optional<std::string> autostartEntryText(const std::string& program);

// Writes the login item for `program` (whole and atomically, mode 0644 as
// launchd and the desktop's session manager expect of a file they read;
// its folder is made when missing) or removes it. nullopt on success (a
// missing item counts as removed), else a sentence saying what failed.
// A few file-system calls.
std::optional<std::string> setLoginItem(const std::string& program, bool on);

// Whether the login item exists: what the setting reads back. One stat.
bool loginItemPresent();

// The mode of the folder that holds the login item when the agent has to
// make it: 0755 for ~/Library/LaunchAgents as macOS makes it, 0700 for an
// XDG configuration folder. Never blocks.
unsigned loginItemFolderMode();

}  // namespace quorrel::platform
