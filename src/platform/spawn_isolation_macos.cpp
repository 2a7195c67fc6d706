#include "platform/spawn_isolation.h"

namespace quorrel::platform {
void isolateDescriptors(posix_spawn_file_actions_t*, posix_spawnattr_t* attr) {
  short flags = 0;
  posix_spawnattr_getflags(attr, &flags);
  posix_spawnattr_setflags(attr, flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
}
}  // namespace quorrel::platform
