// Proxy-core stand-in that starts fine and keeps running until it is killed.
// It also ends when its parent is gone, so that a crashed test leaves nothing
// behind, unless started with "--outlive-parent" (to show that the agent
// killed it); then it ends by itself after 30 seconds at the latest.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  const bool outlive = argc > 1 && std::strcmp(argv[1], "--outlive-parent") == 0;
  const pid_t parent = getppid();
  for (int i = 0; i < (outlive ? 300 : 1200); ++i) {
    if (!outlive && getppid() != parent) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}
