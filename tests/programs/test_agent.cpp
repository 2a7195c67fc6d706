// The agent with its test seams opened: the outside tools' paths come from
// the environment, so tests can point them at recording stand-ins, and so do
// the health watch's period, check limit and outage recheck (milliseconds),
// so that tests need not wait for the shipped ones.
#include <chrono>
#include <cstdlib>

#include "core/timings.h"

#include "app/startup.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  auto& tools = quorrel::platform::tools();
  if (const char* v = std::getenv("QUORREL_TEST_NETWORKSETUP")) tools.networksetup = v;
  if (const char* v = std::getenv("QUORREL_TEST_OSASCRIPT")) tools.osascript = v;
  if (const char* v = std::getenv("QUORREL_TEST_OPEN")) tools.open = v;
  auto shorten = [](const char* name, std::chrono::milliseconds& value) {
    if (const char* v = std::getenv(name)) value = std::chrono::milliseconds(std::atol(v));
  };
  quorrel::Timings& t = quorrel::timings();
  shorten("QUORREL_TEST_HEALTH_PERIOD_MS", t.healthPeriod);
  shorten("QUORREL_TEST_HEALTH_CHECK_LIMIT_MS", t.healthCheckLimit);
  shorten("QUORREL_TEST_OUTAGE_RECHECK_MS", t.outageRecheck);
  return quorrel::runAgent(argc, argv);
}
