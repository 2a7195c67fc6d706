#pragma once
// Unpacking a downloaded update archive into the folder that becomes the
// new application bundle.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorrel {

// Empties `newDir`, then unpacks every entry of the archive at `archivePath`
// below it, stopping at the first problem: an entry whose name leads out of
// `newDir`, more content or entries than an app bundle holds, a damaged
// entry or one whose size is not what it declares, a name no bundle uses (a
// backslash, a NUL, a space, anything not ASCII), two names for one file
// (case aside), a link or special entry, a write that fails. Every name is
// checked before anything is written, and entries are written as plain
// files and folders only. Returns why the install must be abandoned ("the
// download is not a readable archive", "the archive holds …"), nullopt when
// everything was unpacked. Blocks on file I/O; call without `mu`.
std::optional<std::string> unpackUpdate(const std::string& archivePath, const std::string& newDir);
// The same from an archive already open as `fd` (read from its start; the
// descriptor stays the caller's): what the install uses, so that the bytes
// unpacked are the bytes whose digest it checked.
std::optional<std::string> unpackUpdate(int fd, const std::string& newDir);

// What must hold before the running bundle is swapped out: the staged
// bundle's launcher and its agent for `arch` ("Contents/Resources/quorrel-"
// arch) are regular, executable, non-empty files, not links, that
// `isProgram` accepts (the install passes this machine's architecture and
// platform::isNativeExecutable; the build's check of a Mac archive passes
// each Mac architecture and the Mach-O reader). Returns "no usable <file>"
// for the first that fails, nullopt when both hold. Reads a few bytes of
// each; call without `mu`.
std::optional<std::string> checkStagedBundle(const std::string& newDir, const std::string& arch,
                                             const std::function<bool(const std::string&)>& isProgram);
// The same test for any programs of a staged bundle, named by their paths
// inside it (the build's archive check adds the proxy cores).
std::optional<std::string> checkStagedPrograms(const std::string& newDir,
                                               const std::vector<std::string>& files,
                                               const std::function<bool(const std::string&)>& isProgram);

}  // namespace quorrel
