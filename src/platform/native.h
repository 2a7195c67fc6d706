#pragma once
// The few facts each system answers its own way, for the shared POSIX half
// of the platform layer (platform_posix.cpp). Not for use outside it.
#include <sys/resource.h>

#include <string>

namespace quorrel::platform::native {

// The running executable's path as the system reports it (maybe relative
// or with "..", never resolved further here); "" when unknown.
std::string runningExecutable();

// The highest soft open-file limit the system accepts under `hard`.
rlim_t openFileCeiling(rlim_t hard);

}  // namespace quorrel::platform::native
