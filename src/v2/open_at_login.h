#pragma once
// The "Open at login" setting and its one-time offer. The setting is the
// login item itself (platform/login_item.h), read back from its presence,
// so that what the page shows is what the next login will do; the offer's
// answer is "openatlogin-offered.txt" in the data folder. All of it is file
// I/O: never under `mu`.
#include <optional>
#include <string>

namespace quorrel {

// What the page says when the app runs where a login item would name a
// copy that is gone after the next restart (translocated) or a disk image.
inline constexpr const char* moveBeforeOpenAtLogin = "Move Quorrel to the Applications folder first";

// The program a login item starts: the bundle's launcher when the agent
// runs from a bundle, else the agent itself (a build folder). Never blocks.
std::string loginProgram();

// Whether the login item exists.
bool openAtLogin();

// Turns the setting on (writes the login item for loginProgram()) or off
// (removes it), and marks the offer answered either way. Turning it on is
// refused with moveBeforeOpenAtLogin while updatesBlocked() holds; turning
// it off never is. nullopt on success, else the sentence for the page.
std::optional<std::string> setOpenAtLogin(bool on);

// Whether the user has answered the offer, dismissed it, or used the
// setting; and its file. Cheap on every poll (a stat while unchanged).
bool openAtLoginOffered();
std::string openAtLoginOfferedFilePath();

}  // namespace quorrel
