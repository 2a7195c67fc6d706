#include "platform/spawn_isolation.h"

#include <cerrno>

namespace quorrel::platform {
void isolateDescriptors(posix_spawn_file_actions_t*, posix_spawnattr_t* attr) {
  short flags = 0;
  posix_spawnattr_getflags(attr, &flags);
  posix_spawnattr_setflags(attr, flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
}
}  // namespace quorrel::platform

namespace quorrel::platform {
// macOS has no parent-death signal; a core left by an agent that was killed
// is ended by the next start (see the core registry of the routes layer).
pid_t spawnTiedToAgent(const std::string&, const std::vector<std::string>&, const std::string&) {
  errno = ENOSYS;
  return -1;
}
}  // namespace quorrel::platform
