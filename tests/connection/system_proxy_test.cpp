// The system proxy switch against recording stand-ins for the network
// settings tool and the script runner.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include "app/startup.h"
#include "connection/stand_in_tools.h"
#include "connection/system_proxy.h"
#include "core/state.h"

namespace quorrel {
namespace {

using test::StandInTools;
using test::ToolCall;
using Commands = std::vector<ToolCommand>;

// The expected switch-on commands for one service, written out as literals so that a changed flag,
// order or bypass entry in proxyCommands shows up as a mismatch. The web port serves both the
// plain and the secure web proxy; SOCKS has its own.
Commands onFor(const std::string& s, const std::string& web, const std::string& socks) {
  return {{"-setwebproxy", s, "127.0.0.1", web},
          {"-setsecurewebproxy", s, "127.0.0.1", web},
          {"-setsocksfirewallproxy", s, "127.0.0.1", socks},
          {"-setproxybypassdomains", s, "localhost", "127.0.0.1", "*.local", "169.254/16",
           "10.0.0.0/8", "192.168.0.0/16"}};
}
// Switching off changes the three on/off states and leaves the server addresses and the bypass
// list alone, so no port appears here.
Commands offFor(const std::string& s) {
  return {{"-setwebproxystate", s, "off"},
          {"-setsecurewebproxystate", s, "off"},
          {"-setsocksfirewallproxystate", s, "off"}};
}
// Takes the first list by value, so the caller's copy stays as it was, and keeps the order, which
// the comparisons depend on.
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
  // With two services, all commands of the first come before those of the second. The two-service
  // "off" case passes 51234 and 40001, yet neither shows up in the wanted commands. An empty
  // service list gives no commands even when switching on.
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
  // Two layers of quoting apply in turn. For the shell, each argument gets single quotes and an
  // inner ' becomes '\'' . For AppleScript, each backslash is then doubled and each double quote
  // gets a backslash, so the name starts 'Guest'\\''s in the script. Both commands share one
  // script, so one password prompt covers them.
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
  // The first line is dropped by position, whatever it says, so a service named there would be
  // lost. Spaces and a carriage return around a name are trimmed, and a last line without a
  // newline still counts.
  EXPECT_EQ(parseServiceListing("Wi-Fi is not a heading\n  USB 10/100 LAN \r\nThunderbolt Bridge"),
            (std::vector<std::string>{"USB 10/100 LAN", "Thunderbolt Bridge"}));
  EXPECT_TRUE(parseServiceListing("").empty());
}

// The ports, the log and the connection state are globals shared by the whole test program, so
// they are reset on both sides of each test. The temporary home is a member and is therefore in
// place before SetUp settles the folders.
class SystemProxy : public ::testing::Test {
 protected:
  test::TempHome home;  // the proxy journal lives in the data folder
  void SetUp() override { resetSharedState(); settleFolders(); }
  void TearDown() override { resetSharedState(); }
  // Copies the log while holding the lock, so the checks can run on the copy without it.
  static std::vector<std::string> logCopy() {
    std::lock_guard lock(mu);
    return {logLines.begin(), logLines.end()};
  }
  // Turns plain commands into the records expected from unprivileged calls. ToolCall compares the
  // flag too, so the right command run in the wrong way still fails a test.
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
  // Uses calls() because changes() filters the listing out; this also shows that the tool is asked
  // exactly once.
  EXPECT_EQ(tools.calls(), (std::vector<ToolCall>{{{"-listallnetworkservices"}, false}}));
}

TEST_F(SystemProxy, ToolThatFailsOrIsMissingListsNothingAndChangesNothing) {
  StandInTools tools("heading\nWi-Fi\n");
  unsetenv("QUORREL_TEST_SERVICES");  // the stand-in then exits 1
  EXPECT_TRUE(networkServices().empty());
  // A failed listing looks the same as having no services: there is no command to run, so nothing
  // can fail, no password is asked for and no log line is written.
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
  // Set after the fixture's reset and different from 10809 and 10808, so the test fails if the
  // commands use fixed ports instead of the current ones.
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
  // Matches the second command of the first service, so one direct command has already succeeded
  // when the failure comes.
  tools.failDirect("-setsecurewebproxy");
  setSystemProxy(true);

  Commands all;
  for (const auto& name : names) all = concat(all, onFor(name, "10809", "10808"));
  std::vector<ToolCall> want = direct({all[0], all[1]});  // stops at the first failure
  // The privileged run starts again from the first command, including the one that already worked.
  // Three names with four commands each make 12 privileged calls after the 2 direct ones. Their
  // arguments must equal the original names, so the script has to survive real shell parsing.
  auto again = privileged(all);
  want.insert(want.end(), again.begin(), again.end());
  EXPECT_EQ(tools.changes(), want);

  auto scripts = tools.scripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], privilegedScript(platform::tools().networksetup, all));
  // The check above compares the script with privilegedScript's own result, so it can't notice an
  // error inside that function. This literal can.
  EXPECT_NE(scripts[0].find("'Guest'\\\\''s Wi-Fi'"), std::string::npos) << scripts[0];
  EXPECT_TRUE(logCopy().empty());
}

TEST_F(SystemProxy, CancelledPasswordDialogLogsTheManualSocksPort) {
  StandInTools tools("heading\nWi-Fi\n");
  // The third and last "off" command for the service, so the two before it succeed directly.
  tools.failDirect("-setsocksfirewallproxystate");
  tools.cancelPassword();
  setSystemProxy(false);

  // Nothing is rolled back: the two commands that worked directly stay.
  EXPECT_EQ(tools.changes(), direct({offFor("Wi-Fi")[0], offFor("Wi-Fi")[1], offFor("Wi-Fi")[2]}));
  // The script did reach the runner; it was the cancelled dialog that kept any privileged call out
  // of the record.
  EXPECT_EQ(tools.scripts().size(), 1u);
  auto log = logCopy();
  ASSERT_EQ(log.size(), 1u);
  // The first ten characters of the line are left out of the comparison. Port 10808 is the value
  // the reset leaves, as this test sets none.
  EXPECT_EQ(log[0].substr(10),
            "Could not change the system proxy (exit status 1). "
            "Set apps to SOCKS 127.0.0.1:10808 manually.");
}

TEST_F(SystemProxy, MissingScriptRunnerIsAFailedPrivilegedAttempt) {
  StandInTools tools("heading\nWi-Fi\n");
  tools.failDirect("-setwebproxy");
  // Replaces the path that StandInTools set. Its destructor puts the saved paths back, so later
  // tests are not affected.
  platform::tools().osascript = "/nonexistent/osascript";
  socksPort = 40001;
  setSystemProxy(true);
  auto log = logCopy();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].substr(10),
            "Could not change the system proxy (could not start /nonexistent/osascript). "
            "Set apps to SOCKS 127.0.0.1:40001 manually.");
}

// The user's own proxy settings survive a connection: recorded before the
// first change, put back on disconnect, the journal gone afterwards.
TEST_F(SystemProxy, TheUsersOwnProxiesComeBackAfterDisconnecting) {
  // A quote, a double quote and a backslash in a name must survive the
  // journal and the tool's arguments unchanged.
  const std::string office = "Guest's \"Office\" \\ LAN";
  StandInTools tools("heading\nWi-Fi\n" + office + "\n");
  // Covers the combinations a restore must tell apart: on with a server, off with a server, off
  // without one, and a bypass list that is filled or empty. The secure web proxy of Wi-Fi must
  // come back switched off and still hold port 8443.
  const json before = {
      {"Wi-Fi",
       {{"web", {{"on", true}, {"server", "proxy.corp.example"}, {"port", 3128}}},
        {"secure_web", {{"on", false}, {"server", "old.corp.example"}, {"port", 8443}}},
        {"socks", {{"on", false}, {"server", ""}, {"port", 0}}},
        {"bypass", {"*.corp.example", "intranet"}}}},
      {office,
       {{"web", {{"on", false}, {"server", ""}, {"port", 0}}},
        {"secure_web", {{"on", false}, {"server", ""}, {"port", 0}}},
        {"socks", {{"on", true}, {"server", "10.1.2.3"}, {"port", 1080}}},
        {"bypass", json::array()}}}};
  tools.setProxyState(before);

  httpPort = 10809;
  socksPort = 10808;
  setSystemProxy(true);
  EXPECT_TRUE(readFile(proxyJournalFile()).has_value());
  struct stat st{};
  ASSERT_EQ(::stat(proxyJournalFile().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. The journal holds the user's own
  // settings, so its owner alone may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json during = tools.proxyState();
  EXPECT_EQ(during["Wi-Fi"]["web"]["server"], "127.0.0.1");
  EXPECT_EQ(during[office]["socks"]["port"], 10808);

  setSystemProxy(false);
  // Every proxy is on or off as before, with its own server where it had
  // one (a proxy that had none keeps ours, switched off, as the tool
  // cannot clear a server), and the bypass lists are the user's again.
  json after = tools.proxyState();
  for (const auto& [service, kinds] : before.items()) {
    for (const char* kind : {"web", "secure_web", "socks"}) {
      SCOPED_TRACE(service + " " + kind);
      const json& was = kinds[kind];
      EXPECT_EQ(after[service][kind]["on"], was["on"]);
      if (was["server"] != "") {
        EXPECT_EQ(after[service][kind]["server"], was["server"]);
        EXPECT_EQ(after[service][kind]["port"], was["port"]);
      }
    }
    EXPECT_EQ(after[service]["bypass"], kinds["bypass"]) << service;
  }
  EXPECT_FALSE(readFile(proxyJournalFile()).has_value());
  EXPECT_TRUE(tools.scripts().empty());
  EXPECT_TRUE(logCopy().empty());
}

TEST_F(SystemProxy, ServicesWithoutARecordAreSwitchedOffAsBefore) {
  StandInTools tools("heading\nWi-Fi\n");
  setSystemProxy(false);  // nothing recorded: the three "off" commands
  // The zero ports have no effect, since "off" commands carry no port.
  EXPECT_EQ(tools.changes(), direct(proxyCommands({"Wi-Fi"}, false, 0, 0)));
}

// A journal entry whose port is no port never reaches the tool: that
// service is switched off, as one without a record is; a sound entry beside
// it is still put back.
TEST_F(SystemProxy, AJournalPortOutOfRangeCountsAsNoRecord) {
  StandInTools tools("heading\nWi-Fi\nEthernet\n");
  auto entry = [](const std::string& name, const json& port) {
    return json{{"name", name},
                {"web", {{"on", true}, {"server", "p.example"}, {"port", port}}},
                {"secure_web", {{"on", false}, {"server", ""}, {"port", 0}}},
                {"socks", {{"on", false}, {"server", ""}, {"port", 0}}},
                {"bypass", json::array()}};
  };
  // In turn: far beyond any integer, negative, one above the highest port 65535, a fraction, and a
  // number given as text.
  for (const json& bad : {json(1e300), json(-1), json(65536), json(80.5), json("8080")}) {
    SCOPED_TRACE(bad.dump());
    const size_t before = tools.changes().size();
    // Written again each round, because a restore that succeeds removes the journal.
    ASSERT_TRUE(writeFileAtomic(proxyJournalFile(),
                                json{{"services", {entry("Wi-Fi", bad), entry("Ethernet", 8080)}}}.dump()));
    setSystemProxy(false);
    // Kept in a variable because changes() returns a new vector on each call, and both iterators
    // below must come from the same one.
    const auto all = tools.changes();
    const std::vector<ToolCall> made(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    for (const ToolCall& call : made) {
      ASSERT_GE(call.args.size(), 2u);
      if (call.args[1] == "Wi-Fi") {
        // The name "-setwebproxystate" passes, while "-setwebproxy" and "-setproxybypassdomains"
        // do not, so any server or bypass list taken from the bad entry fails here.
        EXPECT_TRUE(call.args[0].ends_with("state")) << "only switched off";
        EXPECT_EQ(call.args.back(), "off");
      }
    }
    EXPECT_NE(std::find_if(made.begin(), made.end(), [](const ToolCall& c) {
                return c.args == std::vector<std::string>{"-setwebproxy", "Ethernet", "p.example", "8080"};
              }), made.end());
  }
}

// A restore at start that fails (the password dialog cancelled) is tried
// once: the journal is set aside with one line naming what to check, and the
// next start asks for nothing. A restore that works leaves nothing behind.
TEST_F(SystemProxy, ARestoreAtStartIsTriedOnce) {
  StandInTools tools("heading\nWi-Fi\n");
  const json journal = {{"services",
                         {{{"name", "Wi-Fi"},
                           {"web", {{"on", true}, {"server", "p.example"}, {"port", 8080}}},
                           {"secure_web", {{"on", false}, {"server", ""}, {"port", 0}}},
                           {"socks", {{"on", false}, {"server", ""}, {"port", 0}}},
                           {"bypass", json::array()}}}}};
  ASSERT_TRUE(writeFileAtomic(proxyJournalFile(), journal.dump()));
  // The restore has to set the recorded web server, so this makes the direct attempt fail, and the
  // cancelled password then ends the privileged one.
  tools.failDirect("-setwebproxy");
  tools.cancelPassword();
  restoreSystemProxyAfterCrash();
  EXPECT_EQ(tools.scripts().size(), 1u);
  EXPECT_FALSE(readFile(proxyJournalFile()).has_value());
  // Compares parsed JSON, so formatting doesn't matter. A missing file parses to no object and
  // fails the comparison.
  EXPECT_EQ(parseObject(readFile(setAsideJournalFile()).value_or("")), journal);
  auto log = logCopy();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().substr(10),
            "Could not put your own proxy settings back. Check Proxies in the network settings of "
            "Wi-Fi (what you had is kept in " + setAsideJournalFile() + ").");

  // Counts the listing and the queries as well: without a journal, the second start must not run
  // the tool even to read.
  const size_t calls = tools.calls().size();
  restoreSystemProxyAfterCrash();  // the next start
  EXPECT_EQ(tools.calls().size(), calls);
  EXPECT_EQ(tools.scripts().size(), 1u);
}

TEST_F(SystemProxy, ARestoreThatNeedsAdministratorRightsAsksOnceForEverything) {
  StandInTools tools("heading\nWi-Fi\nEthernet\n");
  tools.setProxyState({{"Wi-Fi", {{"web", {{"on", true}, {"server", "p.example"}, {"port", 8080}}}}}});
  setSystemProxy(true);
  // Set after switching on, which uses the same command. Set earlier, it would make that step ask
  // for a password too, and the script count below would be 2.
  tools.failDirect("-setwebproxy");
  setSystemProxy(false);
  ASSERT_EQ(tools.scripts().size(), 1u);
  EXPECT_NE(tools.scripts()[0].find("'-setwebproxy' 'Wi-Fi' 'p.example' '8080'"), std::string::npos);
  EXPECT_EQ(tools.proxyState()["Wi-Fi"]["web"]["server"], "p.example");
  EXPECT_FALSE(readFile(proxyJournalFile()).has_value());
}

TEST(ProxyToolAnswers, ParsesSettingsAndBypassLists) {
  // The last line also contains "Enabled:", with the value 0. It must not be taken for the proxy's
  // own state, which is Yes.
  auto p = parseProxySetting("Enabled: Yes\nServer: proxy.example\nPort: 3128\nAuthenticated Proxy Enabled: 0\n");
  EXPECT_TRUE(p.on);
  EXPECT_EQ(p.server, "proxy.example");
  EXPECT_EQ(p.port, 3128);
  auto off = parseProxySetting("Enabled: No\nServer: \nPort: 0\n");
  EXPECT_FALSE(off.on);
  EXPECT_EQ(off.server, "");
  EXPECT_EQ(parseBypassDomains("*.local\n169.254/16\n"), (std::vector<std::string>{"*.local", "169.254/16"}));
  // For an empty list the tool answers with a sentence, which must not end up as a bypass domain.
  EXPECT_TRUE(parseBypassDomains("There aren't any bypass domains set on Wi-Fi.\n").empty());
}

}  // namespace
}  // namespace quorrel
