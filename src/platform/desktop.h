#pragma once
// What the agent leaves for the user outside its page: the file its log
// lines are kept in, a dialog for a failure no page can show, and whether a
// folder can be changed at all. None touches the shared state; none may be
// called under `mu`.
#include <string>

namespace quorrel::platform {

// Where the agent's log file lives under HOME: on macOS
// ~/Library/Logs/Quorrel/quorrel.log (where Console looks), elsewhere the
// XDG state folder's ~/.local/state/quorrel/quorrel.log. "" when HOME is
// unset. Never blocks.
std::string logFilePath();

// Whether `path` is a folder this process cannot write: a read-only file
// system (an app translocated by macOS runs from one, and so does a mounted
// disk image), or missing write permission. The kernel's own answer
// (access(2)), so it holds for root too, whom permission bits do not stop
// but a read-only file system does. False when the path does not exist.
// Never blocks for long.
bool folderReadOnly(const std::string& path);

// Shows `message` in a dialog through the AppleScript runner
// (tools().osascript), the message passed as an argument of the script,
// never as part of its source; blocks until the dialog is closed or gives
// up by itself (two minutes). Where no runner is installed (Linux) nothing
// is shown. Starts a process: never under `mu`.
void showFailureDialog(const std::string& title, const std::string& message);

}  // namespace quorrel::platform
