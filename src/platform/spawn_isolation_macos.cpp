#include "platform/spawn_isolation.h"

#include <unistd.h>

namespace quorrel::platform {

void isolateDescriptors(posix_spawn_file_actions_t*, posix_spawnattr_t* attr) {
  short flags = 0;
  posix_spawnattr_getflags(attr, &flags);
  posix_spawnattr_setflags(attr, flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
}

// No close_range here; the agent raises its limit to OPEN_MAX (10240), so
// walking every number is a few thousand cheap calls.
void closeDescriptorsExcept(int keep) {
  const int limit = ::getdtablesize();
  for (int fd = 0; fd < limit; ++fd)
    if (fd != keep) ::close(fd);
}

}  // namespace quorrel::platform
