// The agent with its test seams opened: the outside tools' paths come from
// the environment, so tests can point them at recording stand-ins.
#include <cstdlib>

#include "app/startup.h"
#include "platform/platform.h"

int main() {
  auto& tools = quorrel::platform::tools();
  if (const char* v = std::getenv("QUORREL_TEST_NETWORKSETUP")) tools.networksetup = v;
  if (const char* v = std::getenv("QUORREL_TEST_OSASCRIPT")) tools.osascript = v;
  if (const char* v = std::getenv("QUORREL_TEST_OPEN")) tools.open = v;
  return quorrel::runAgent();
}
