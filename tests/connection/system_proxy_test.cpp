// The system proxy switch against recording stand-ins for the network
// settings tool and the script runner.
#include <gtest/gtest.h>

#include "connection/stand_in_tools.h"
#include "connection/system_proxy.h"
#include "core/state.h"

namespace quorrel {
namespace {

using test::StandInTools;
using test::ToolCall;
using Commands = std::vector<ToolCommand>;

Commands onFor(const std::string& s, const std::string& web, const std::string& socks) {
  return {{"-setwebproxy", s, "127.0.0.1", web},
          {"-setsecurewebproxy", s, "127.0.0.1", web},
          {"-setsocksfirewallproxy", s, "127.0.0.1", socks},
          {"-setproxybypassdomains", s, "localhost", "127.0.0.1", "*.local", "169.254/16",
           "10.0.0.0/8", "192.168.0.0/16"}};
}
Commands offFor(const std::string& s) {
  return {{"-setwebproxystate", s, "off"},
          {"-setsecurewebproxystate", s, "off"},
          {"-setsocksfirewallproxystate", s, "off"}};
}
Commands concat(Commands a, const Commands& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ProxyCommands, ListsEveryServiceInTableOrder) {
  struct Case {
    std::vector<std::string> services;
    bool on;
    int http, socks;
    Commands want;
  };
  const Case cases[] = {
      {{"Wi-Fi"}, true, 10809, 10808, onFor("Wi-Fi", "10809", "10808")},
      {{"Wi-Fi", "Ethernet"}, true, 10809, 10808,
       concat(onFor("Wi-Fi", "10809", "10808"), onFor("Ethernet", "10809", "10808"))},
      {{"Wi-Fi"}, true, 51234, 40001, onFor("Wi-Fi", "51234", "40001")},
      {{"Wi-Fi"}, false, 10809, 10808, offFor("Wi-Fi")},
      {{"Wi-Fi", "Ethernet"}, false, 51234, 40001, concat(offFor("Wi-Fi"), offFor("Ethernet"))},
      {{}, true, 10809, 10808, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxyCommands(c.services, c.on, c.http, c.socks), c.want)
        << "on=" << c.on << " services=" << c.services.size() << " http=" << c.http;
  }
}

TEST(ProxyCommands, PrivilegedScriptQuotesEveryArgumentAndEscapesForAppleScript) {
  Commands commands = {{"-setwebproxystate", "Guest's Wi-Fi", "off"},
                       {"-setwebproxystate", "Say \"hi\" \\o/", "off"}};
  EXPECT_EQ(privilegedScript("/usr/sbin/networksetup", commands),
            "do shell script \"/usr/sbin/networksetup '-setwebproxystate' 'Guest'\\\\''s Wi-Fi' "
            "'off'; /usr/sbin/networksetup '-setwebproxystate' 'Say \\\"hi\\\" \\\\o/' 'off'\" "
            "with administrator privileges with prompt "
            "\"Quorrel needs to change your network proxy settings.\"");
}

TEST(NetworkServices, SkipsHeadingDisabledAndEmptyLines) {
  EXPECT_EQ(parseServiceListing("An asterisk (*) denotes that a network service is disabled.\n"
                                "Wi-Fi\n*Bluetooth PAN\n\n"),
            std::vector<std::string>{"Wi-Fi"});
  EXPECT_EQ(parseServiceListing("Wi-Fi is not a heading\n  USB 10/100 LAN \r\nThunderbolt Bridge"),
            (std::vector<std::string>{"USB 10/100 LAN", "Thunderbolt Bridge"}));
  EXPECT_TRUE(parseServiceListing("").empty());
}

class SystemProxy : public ::testing::Test {
 protected:
  void SetUp() override { resetSharedState(); }
  void TearDown() override { resetSharedState(); }
  static std::vector<std::string> logCopy() {
    std::lock_guard lock(mu);
    return {logLines.begin(), logLines.end()};
  }
  static std::vector<ToolCall> direct(const Commands& commands) {
    std::vector<ToolCall> out;
    for (const auto& c : commands) out.push_back({c, false});
    return out;
  }
  static std::vector<ToolCall> privileged(const Commands& commands) {
    std::vector<ToolCall> out;
    for (const auto& c : commands) out.push_back({c, true});
    return out;
  }
};

TEST_F(SystemProxy, ServicesComeFromTheToolsListing) {
  StandInTools tools("heading\nWi-Fi\n*Bluetooth PAN\nEthernet\n");
  EXPECT_EQ(networkServices(), (std::vector<std::string>{"Wi-Fi", "Ethernet"}));
  EXPECT_EQ(tools.calls(), (std::vector<ToolCall>{{{"-listallnetworkservices"}, false}}));
}

TEST_F(SystemProxy, ToolThatFailsOrIsMissingListsNothingAndChangesNothing) {
  StandInTools tools("heading\nWi-Fi\n");
  unsetenv("QUORREL_TEST_SERVICES");  // the stand-in then exits 1
  EXPECT_TRUE(networkServices().empty());
  setSystemProxy(true);
  EXPECT_TRUE(tools.changes().empty());

  platform::tools().networksetup = "/nonexistent/networksetup";
  EXPECT_TRUE(networkServices().empty());
  setSystemProxy(false);
  EXPECT_TRUE(tools.scripts().empty());
  EXPECT_TRUE(logCopy().empty());
}

TEST_F(SystemProxy, DirectAttemptRunsEveryCommandWithTheLivePorts) {
  StandInTools tools("heading\nWi-Fi\nEthernet\n");
  socksPort = 40001;
  httpPort = 51234;
  setSystemProxy(true);
  EXPECT_EQ(tools.changes(), direct(concat(onFor("Wi-Fi", "51234", "40001"),
                                           onFor("Ethernet", "51234", "40001"))));
  EXPECT_TRUE(tools.scripts().empty());
  EXPECT_TRUE(logCopy().empty());
}

TEST_F(SystemProxy, NoEnabledServiceRunsNothing) {
  StandInTools tools("heading\n*Wi-Fi\n\n");
  setSystemProxy(true);
  setSystemProxy(false);
  EXPECT_TRUE(tools.changes().empty());
  EXPECT_TRUE(tools.scripts().empty());
  EXPECT_TRUE(logCopy().empty());
}

TEST_F(SystemProxy, FailedDirectCommandRetriesTheWholeListWithAdministratorRights) {
  // Names that only survive if the shell quoting and the AppleScript
  // escaping are both right.
  const std::vector<std::string> names = {"Guest's Wi-Fi", "Say \"hi\"", "Back\\slash $HOME `x`"};
  StandInTools tools("heading\n" + names[0] + "\n" + names[1] + "\n" + names[2] + "\n");
  tools.failDirect("-setsecurewebproxy");
  setSystemProxy(true);

  Commands all;
  for (const auto& name : names) all = concat(all, onFor(name, "10809", "10808"));
  std::vector<ToolCall> want = direct({all[0], all[1]});  // stops at the first failure
  auto again = privileged(all);
  want.insert(want.end(), again.begin(), again.end());
  EXPECT_EQ(tools.changes(), want);

  auto scripts = tools.scripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], privilegedScript(platform::tools().networksetup, all));
  EXPECT_NE(scripts[0].find("'Guest'\\\\''s Wi-Fi'"), std::string::npos) << scripts[0];
  EXPECT_TRUE(logCopy().empty());
}

TEST_F(SystemProxy, CancelledPasswordDialogLogsTheManualSocksPort) {
  StandInTools tools("heading\nWi-Fi\n");
  tools.failDirect("-setsocksfirewallproxystate");
  tools.cancelPassword();
  setSystemProxy(false);

  // Nothing is rolled back: the two commands that worked directly stay.
  EXPECT_EQ(tools.changes(), direct({offFor("Wi-Fi")[0], offFor("Wi-Fi")[1], offFor("Wi-Fi")[2]}));
  EXPECT_EQ(tools.scripts().size(), 1u);
  auto log = logCopy();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].substr(10),
            "Could not change the system proxy (exit status 1). "
            "Set apps to SOCKS 127.0.0.1:10808 manually.");
}

TEST_F(SystemProxy, MissingScriptRunnerIsAFailedPrivilegedAttempt) {
  StandInTools tools("heading\nWi-Fi\n");
  tools.failDirect("-setwebproxy");
  platform::tools().osascript = "/nonexistent/osascript";
  socksPort = 40001;
  setSystemProxy(true);
  auto log = logCopy();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].substr(10),
            "Could not change the system proxy (could not start /nonexistent/osascript). "
            "Set apps to SOCKS 127.0.0.1:40001 manually.");
}

}  // namespace
}  // namespace quorrel
