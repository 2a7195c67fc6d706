#include "platform/spawn_isolation.h"

namespace quorrel::platform {
void isolateDescriptors(posix_spawn_file_actions_t* actions, posix_spawnattr_t*) {
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
}
}  // namespace quorrel::platform
