#pragma once
// Keeps every descriptor of the agent (the control port above all) out of a
// child, whether or not a library opened it close-on-exec.
#include <spawn.h>

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorrel::platform {
void isolateDescriptors(posix_spawn_file_actions_t* actions, posix_spawnattr_t* attr);

// Starts `path` with `argv` (argv[0] included), standard streams on
// /dev/null, in `workDir`, so that the child ends when the agent ends,
// however the agent ends (Linux: a parent-death signal). Blocks only for the
// start. Returns the pid, or -1 with errno set. On systems without such a
// tie it returns -1 with errno ENOSYS and the caller starts the child the
// ordinary way.
pid_t spawnTiedToAgent(const std::string& path, const std::vector<std::string>& argv,
                       const std::string& workDir);
}
