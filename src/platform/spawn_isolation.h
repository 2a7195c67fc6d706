#pragma once
// Keeps every descriptor of the agent (the control port above all) out of a
// child, whether or not a library opened it close-on-exec.
#include <spawn.h>

namespace quorrel::platform {
void isolateDescriptors(posix_spawn_file_actions_t* actions, posix_spawnattr_t* attr);

// Closes every descriptor of the calling process but `keep`. For a child
// between fork and exec (or one that never execs): only async-signal-safe
// calls. Never blocks.
void closeDescriptorsExcept(int keep);
}  // namespace quorrel::platform
