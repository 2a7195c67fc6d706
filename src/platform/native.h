#pragma once
// The few facts each system answers its own way, for the shared POSIX half
// of the platform layer (platform_posix.cpp). Not for use outside it.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>

#include <string>
#include <vector>

namespace quorrel::platform::native {

// The running executable's path as the system reports it (maybe relative
// or with "..", never resolved further here); "" when unknown.
std::string runningExecutable();

// A file's last modification and last change (contents, name or mode), in
// nanoseconds since the epoch.
int64_t modifiedNs(const struct stat& info);
int64_t changedNs(const struct stat& info);

// The highest soft open-file limit the system accepts under `hard`.
rlim_t openFileCeiling(rlim_t hard);

// Whether the TCP socket whose local end is `local` and whose remote end is
// `remote` (IPv4, both on this machine) belongs to a process of this user
// other than the `carriers`.
bool socketIsOwnUsers(const sockaddr_in& local, const sockaddr_in& remote,
                      const std::vector<int>& carriers);

}  // namespace quorrel::platform::native
