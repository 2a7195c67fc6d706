#pragma once
// Telling a macOS program from anything else by its headers, on any system:
// the Mac's update install checks a staged bundle with it, and the build
// checks the Mac bundle it made on Linux with the very same code.
#include <string>

namespace quorrel::platform {

// Whether `path` is a 64-bit Mach-O executable (not a library or object
// file) that runs on `arch` ("arm64" or "x86_64"): a thin program for that
// CPU, or a universal one whose slice for that CPU is such a program.
// Reads a few headers; never blocks for long.
bool isMachOProgramFor(const std::string& path, const std::string& arch);

}  // namespace quorrel::platform
