/*
 * Closes descriptors by number range: from 3 up in a spawned child, or around one kept in the
 * caller.
 */
#include "platform/spawn_isolation.h"

#include <unistd.h>

namespace quorrel::platform {

void isolateDescriptors(posix_spawn_file_actions_t* actions, posix_spawnattr_t*) {
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

void closeDescriptorsExcept(int keep) {
  // For keep 0 the upper bound would wrap to ~0U and close keep too.
  if (keep > 0) ::close_range(0, static_cast<unsigned>(keep) - 1, 0);
  ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
}

}  // namespace quorrel::platform
