// Start-up switches off a system proxy that an earlier run left on. Serial:
// the agent claims the control port.
#include <gtest/gtest.h>

#include "connection/system_proxy.h"
#include "core/files.h"
#include "core/json.h"
#include "support/agent_process.h"
#include "support/temp_dir.h"
#include "update/update_fixtures.h"

namespace quorrel {
namespace {

TEST(StartupProxy, EveryStartSwitchesTheProxyOff) {
  test::TempDir dir;
  ASSERT_TRUE(test::writeTextFile(dir / "services", "heading\nWi-Fi\n*Disabled\nEthernet\n"));
  const std::string tool = std::string(QUORREL_TEST_PROGRAM_DIR) + "/recording_tool";
  test::AgentProcess agent(test::testAgentPath(), {{"HOME", dir.path()},
                                                   {"QUORREL_TEST_NETWORKSETUP", tool},
                                                   {"QUORREL_TEST_OPEN", tool},
                                                   {"QUORREL_TEST_RECORD", dir / "calls"},
                                                   {"QUORREL_TEST_SERVICES", dir / "services"}});
  ASSERT_TRUE(agent.waitUntilServing());

  std::vector<ToolCommand> want = {{"-listallnetworkservices"}};
  for (auto& c : proxyCommands({"Wi-Fi", "Ethernet"}, false, 0, 0)) want.push_back(c);
  std::vector<ToolCommand> seen;
  test::eventually([&] {
    seen.clear();
    std::string text = readFile(dir / "calls").value_or("");
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (auto doc = parseObject(text.substr(start, end - start))) {
        ToolCommand args;
        for (auto& a : (*doc)["args"]) args.push_back(a.get<std::string>());
        // The page opener records here too; only the proxy tool's calls count.
        if (args.size() != 1 || args[0].rfind("http", 0) != 0) seen.push_back(args);
      }
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return seen.size() >= want.size();
  });
  EXPECT_EQ(seen, want);
  // Still this agent serving, not a hand-over to a copy already running.
  EXPECT_FALSE(agent.process().ended());
}

}  // namespace
}  // namespace quorrel
