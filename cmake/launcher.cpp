// Contents/MacOS/Quorrel of the application bundle: replaces itself with the
// agent for this machine's architecture in Contents/Resources, so the agent
// (and with it the proxy core beside it) runs from inside the bundle.
#include <unistd.h>

#include <string>

#include "core/files.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  using namespace quorrel;
  std::string contents = parentPath(parentPath(platform::executablePath()));
  if (contents.empty()) return 1;
  std::string agent = joinPath(contents, "Resources/quorrel-" + platform::archName());
  argv[0] = agent.data();
  execv(agent.c_str(), argv);
  return 127;
}
