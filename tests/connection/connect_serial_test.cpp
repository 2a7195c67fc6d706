// connect, the connection watcher and disconnect with stand-in proxy cores
// and stand-in proxy tools. Serial: the live listeners' default ports are
// fixed (10808, 10809).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "connection/connection.h"
#include "connection/stand_in_tools.h"
#include "connection/system_proxy.h"
#include "core/files.h"
#include "core/state.h"
#include "core/tasks.h"
#include "net/ports.h"
#include "net/proxied_get.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "routes/outbound.h"
#include "support/temp_dir.h"
#include "support/timings_override.h"
#include "support/waiting.h"

namespace quorrel {
namespace {

using namespace std::chrono_literals;
using test::StandInTools;
using test::ToolCall;

using test::eventually;

// Messages of the activity log, oldest first, without the time of day.
std::vector<std::string> messages() {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (auto it = logLines.rbegin(); it != logLines.rend(); ++it) out.push_back(it->substr(10));
  return out;
}

const std::string restarting = "The proxy core stopped; starting it again.";
const std::string lost =
    "Connection lost: the proxy core stopped and could not be started again. "
    "Your traffic is not protected until you connect again.";
const std::string lostBlocked =
    "Connection lost: the proxy core stopped and could not be started again. "
    "Traffic is blocked until you connect again.";

// What one exchange with a local port brings back before the far end
// closes (at most a second's wait).
std::string talkTo(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// Whether the held ports answer as a blocked connection does: a web request
// gets the 503 page, a SOCKS request is refused.
bool answersBlocked(int socks, int http) {
  const std::string page =
      talkTo(http, "GET http://www.example.test/ HTTP/1.1\r\nHost: www.example.test\r\n\r\n");
  const std::string tunnel = talkTo(
      http, "CONNECT www.example.test:443 HTTP/1.1\r\nHost: www.example.test:443\r\n\r\n");
  return page.rfind("HTTP/1.1 503 ", 0) == 0 &&
         page.find("Quorrel lost the connection. Open Quorrel to reconnect.") != std::string::npos &&
         tunnel.rfind("HTTP/1.1 503 ", 0) == 0 &&
         talkTo(socks, std::string("\x05\x01\x00", 3)) == std::string("\x05\xff", 2);
}

bool blockedNow() {
  std::lock_guard lock(mu);
  return trafficBlocked;
}

size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

RouteRef makeRoute(const std::string& exit) {
  auto route = std::make_shared<Route>();
  route->Via = "direct";
  route->Exit = exit;
  route->Method = "vless";
  route->Port = 2096;
  route->ExitCfg = {{"name", exit}, {"server", "192.0.2.7"}, {"sni", "exit.example"},
                    {"pin_sha256", std::string(64, 'a')}, {"ws_path", "/ws"},
                    {"uuid", "9b5e4c1e-0000-4000-8000-000000000001"}};
  return route;
}

std::vector<ToolCall> proxyOn(int http, int socks) {
  std::vector<ToolCall> out;
  for (auto& c : proxyCommands({"Wi-Fi"}, true, http, socks)) out.push_back({c, false});
  return out;
}
// Switching off after a connect puts back what was recorded before it: here
// a service without any proxy of its own.
std::vector<ToolCall> proxyOff() {
  std::vector<ToolCall> out;
  ServiceProxies none;
  none.name = "Wi-Fi";
  for (auto& c : restoreCommands(none)) out.push_back({c, false});
  return out;
}
std::vector<ToolCall> join(std::vector<std::vector<ToolCall>> parts) {
  std::vector<ToolCall> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Live (not yet ended) child processes of this test process, the watchers
// that tie each core to it aside (forks of this process, so its own program).
int liveChildren() {
  static const std::string self = platform::executablePath();
  int count = 0;
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc ? readdir(proc) : nullptr) {
    std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = readFile("/proc/" + name + "/stat");
    if (!stat) continue;
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 4 >= stat->size()) continue;
    char state = (*stat)[close + 2];
    long parent = std::strtol(stat->c_str() + close + 4, nullptr, 10);
    if (parent == getpid() && state != 'Z' &&
        platform::processExecutable(static_cast<int>(std::strtol(name.c_str(), nullptr, 10))) != self)
      ++count;
  }
  if (proc) closedir(proc);
  return count;
}

class Connect : public ::testing::Test {
 protected:
  // Places `program` (from the test programs) as this agent's proxy core.
  void useCore(const std::string& program) {
    std::string core = bin_ / ("xray-" + platform::archName());
    ::unlink(core.c_str());
    if (!program.empty()) {
      ASSERT_EQ(::symlink((std::string(QUORREL_TEST_PROGRAM_DIR) + "/" + program).c_str(),
                          core.c_str()),
                0);
    }
  }
  void SetUp() override {
    exeDir = bin_.path();
    useCore("fake_xray_stays_up");
  }
  void TearDown() override {
    std::shared_ptr<Process> live;
    {
      std::lock_guard lock(mu);
      live = xrayProc;
    }
    disconnect(false);
    if (live) live->waitFor(5s);
    EXPECT_TRUE(eventually([] { return liveChildren() == 0; }));
    // A watcher may still be putting the proxy back through the stand-in
    // tools, which the fixture's members restore as they go.
    EXPECT_TRUE(eventually([] { return tasksRunning() == 0; }));
  }
  static std::shared_ptr<Process> liveProcess() {
    std::lock_guard lock(mu);
    return xrayProc;
  }
  static std::string state() {
    std::lock_guard lock(mu);
    return connState;
  }
  static RouteRef active() {
    std::lock_guard lock(mu);
    return activeRoute;
  }
  // Gives a watcher that is about to act the time to do so.
  static void settle() { std::this_thread::sleep_for(300ms); }

  test::TempHome home_;
  test::TempDir bin_;
  StandInTools tools_{"An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n"};
};

TEST_F(Connect, BringsTheRouteUpAndDisconnectTakesItDown) {
  auto route = makeRoute("E1");
  connect(route);

  EXPECT_EQ(state(), "connected");
  EXPECT_EQ(active(), route);
  auto proc = liveProcess();
  ASSERT_TRUE(proc);
  EXPECT_FALSE(proc->ended());
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Connecting: direct → E1 · VLESS-WS",
                            "Connected: direct → E1 · VLESS-WS (proxy 127.0.0.1:10809)"}));
  EXPECT_EQ(tools_.changes(), proxyOn(10809, 10808));

  json sniff = {{"enabled", true}, {"destOverride", {"http", "tls"}}};
  json want = {
      {"log", {{"loglevel", "warning"}, {"access", ""}}},
      {"inbounds",
       {{{"tag", "socks"}, {"listen", "127.0.0.1"}, {"port", 10808}, {"protocol", "socks"},
         {"settings", {{"udp", true}}}, {"sniffing", sniff}},
        {{"tag", "http"}, {"listen", "127.0.0.1"}, {"port", 10809}, {"protocol", "http"},
         {"sniffing", sniff}}}},
      // The blackhole last: the first outbound is the default.
      {"outbounds",
       {outbound(*route, "proxy"), {{"tag", "direct"}, {"protocol", "freedom"}},
        {{"tag", "refused"}, {"protocol", "blackhole"}}}},
      // What anyone sends to the control port is refused before the
      // loopback rule could carry it to the control server.
      {"routing",
       {{"rules",
         {{{"type", "field"}, {"port", controlPort}, {"outboundTag", "refused"}},
          {{"type", "field"},
           {"ip",
            {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16",
             "::1/128", "fc00::/7", "fe80::/10"}},
           {"outboundTag", "direct"}}}}}}};
  auto written = parseJSON(readFile(dataPath("config.json")).value_or(""));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, want);

  disconnect(true);
  EXPECT_EQ(state(), "idle");
  EXPECT_EQ(active(), nullptr);
  EXPECT_EQ(liveProcess(), nullptr);
  EXPECT_TRUE(proc->waitFor(2s));
  settle();
  auto log = messages();
  EXPECT_EQ(log.back(), "Disconnected.");
  EXPECT_EQ(countOf(log, restarting), 0u);
  EXPECT_EQ(tools_.changes(), join({proxyOn(10809, 10808), proxyOff()}));

  // A second disconnect finds nothing live: no log line, no proxy change.
  disconnect(true);
  EXPECT_EQ(messages(), log);
  EXPECT_EQ(tools_.changes(), join({proxyOn(10809, 10808), proxyOff()}));
}

TEST_F(Connect, CoreThatFailsToStartLeavesTheConnectionIdle) {
  struct Case {
    std::string core;    // "" : no executable at all
    std::string prefix;  // of the last log line
    bool blocked;        // a folder stands where the configuration goes
  };
  const Case cases[] = {
      {"fake_xray_exits", "Xray stopped right away (see details). Try another route.", false},
      {"", "Could not start Xray: ", false},
      {"fake_xray_socks", "Could not start Xray: cannot write " + dataPath("config.json") + ": Is a directory",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.core);
    resetSharedState();
    useCore(c.core);
    if (c.blocked) {
      ::unlink(dataPath("config.json").c_str());  // an earlier case's
      ASSERT_TRUE(std::filesystem::create_directories(dataPath("config.json") + "/keep"));
    }
    connect(makeRoute("E1"));
    if (c.blocked) {
      std::error_code ignored;
      std::filesystem::remove_all(dataPath("config.json"), ignored);
    }
    EXPECT_EQ(state(), "idle");
    EXPECT_EQ(active(), nullptr);
    EXPECT_EQ(liveProcess(), nullptr);
    auto log = messages();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "Connecting: direct → E1 · VLESS-WS");
    EXPECT_EQ(log[1].rfind(c.prefix, 0), 0u) << log[1];
    EXPECT_TRUE(tools_.calls().empty());  // the proxy is never touched
  }
}

TEST_F(Connect, WaitsForBothListenersAndNoLonger) {
  // The grace is long; a core that listens after 300 ms is connected as soon
  // as it does, well before the grace ends. The bound below leaves room for
  // the proxy tools' runs on a slow machine or in a sanitizer build.
  test::TimingsOverride timing;
  timing->coreStartGrace = 10000ms;
  useCore("fake_xray_socks");
  ASSERT_TRUE(test::writeTextFile(dataPath("listen-delay-ms"), "300"));
  auto start = std::chrono::steady_clock::now();
  connect(makeRoute("E1"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(state(), "connected");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5000ms);
  EXPECT_FALSE(portFree(socksPort));
  EXPECT_FALSE(portFree(httpPort));
}

// The live core's log is read as it comes: a user connection the core could
// not carry through the route's first hop is reported for that route, and
// nothing else the log says is.
TEST_F(Connect, TheLiveCoresFailuresToCarryAConnectionAreReported) {
  useCore("fake_xray_socks");
  auto route = makeRoute("E1");
  route->ExitCfg["server"] = "127.0.0.1";
  route->Port = freePort();  // nothing listens there: the hop refuses
  std::mutex lock;
  std::vector<RouteRef> reported;
  outboundFailed() = [&](const RouteRef& r) {
    std::lock_guard guard(lock);
    reported.push_back(r);
  };
  connect(route);
  ASSERT_EQ(state(), "connected");
  EXPECT_FALSE(checkThrough(socksProxy(socksPort), 3000ms));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard guard(lock);
    return !reported.empty();
  }));
  disconnect(false);
  std::lock_guard guard(lock);
  EXPECT_EQ(reported, std::vector<RouteRef>{route});
  outboundFailed() = [](const RouteRef&) {};
}

TEST_F(Connect, ASwitchReplacesOnlyTheCoreAndKeepsTheProxyOnTheAgent) {
  auto first = makeRoute("E1"), second = makeRoute("E2"), third = makeRoute("E3");
  connect(first);
  auto oldCore = liveProcess();
  ASSERT_TRUE(oldCore);
  auto logBefore = messages();

  ASSERT_TRUE(switchRoute(second));
  EXPECT_EQ(state(), "connected");
  EXPECT_EQ(active(), second);
  auto newCore = liveProcess();
  ASSERT_TRUE(newCore);
  EXPECT_NE(newCore, oldCore);
  EXPECT_TRUE(oldCore->ended());
  EXPECT_FALSE(newCore->ended());
  EXPECT_EQ(socksPort.load(), 10808);  // the freed ports are used again
  EXPECT_EQ(httpPort.load(), 10809);
  auto written = parseJSON(readFile(dataPath("config.json")).value_or(""));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, liveConfig(*second, 10808, 10809));
  settle();
  // The replaced core's end is no unasked end, and the system
  // proxy was never switched off or pointed elsewhere.
  EXPECT_EQ(messages(), logBefore);
  EXPECT_EQ(tools_.changes(), proxyOn(10809, 10808));

  // A core that will not start leaves the connection without one; the
  // disconnect that follows still puts the system proxy back.
  useCore("fake_xray_exits");
  EXPECT_FALSE(switchRoute(third));
  EXPECT_EQ(state(), "connected");
  EXPECT_EQ(liveProcess(), nullptr);
  EXPECT_TRUE(newCore->ended());
  disconnect(false);
  EXPECT_EQ(state(), "idle");
  EXPECT_EQ(tools_.changes(), join({proxyOn(10809, 10808), proxyOff()}));
  // Nothing live: nothing to switch.
  EXPECT_FALSE(switchRoute(third));
}

// A core that ends by itself while connected is started again on the same
// route and ports; the system proxy stays on the agent meanwhile, so traffic
// waits instead of going out unprotected.
TEST_F(Connect, ACoreKilledFromOutsideStartsAgainWithTheProxyLeftOn) {
  auto route = makeRoute("E1");
  connect(route);
  auto first = liveProcess();
  ASSERT_TRUE(first);
  ::kill(first->pid(), SIGKILL);

  EXPECT_TRUE(eventually([&] {
    auto now = liveProcess();
    return now && now != first;
  }));
  EXPECT_TRUE(eventually([] { return !messages().empty() && messages().back() == "Connection restored."; }));
  EXPECT_EQ(state(), "connected");
  EXPECT_EQ(active(), route);
  EXPECT_EQ(socksPort.load(), 10808);
  EXPECT_EQ(httpPort.load(), 10809);
  EXPECT_EQ(countOf(messages(), restarting), 1u);
  EXPECT_EQ(tools_.changes(), proxyOn(10809, 10808));
  std::lock_guard lock(mu);
  EXPECT_EQ(failMessage, "");
}

// Restarts are bounded: a core that keeps ending (or cannot start again) is
// given up and the loss recorded as the connection's failure, said once.
// With blocking off, the user's own proxy is put back (with it on, see
// ACoreThatKeepsEndingLeavesTrafficBlocked).
TEST_F(Connect, ACoreThatKeepsEndingIsGivenUpAndTheProxyPutBack) {
  struct Case {
    const char* name;
    int restarts;         // timings().maxCoreRestarts
    const char* restart;  // the core the restarts get
    int kills;            // ends from outside before the connection is lost
  };
  const Case cases[] = {
      {"the restart cannot start", 3, "fake_xray_exits", 1},
      {"the restarts are used up", 2, "fake_xray_stays_up", 3},
  };
  ASSERT_TRUE(test::writeTextFile(dataPath("blockonloss.txt"), "0"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TimingsOverride timing;
    timing->maxCoreRestarts = c.restarts;
    const size_t before = tools_.changes().size();
    auto changes = [&] {
      auto all = tools_.changes();
      return std::vector<ToolCall>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    };
    resetSharedState();
    useCore("fake_xray_stays_up");
    auto route = makeRoute("E1");
    connect(route);
    useCore(c.restart);
    for (int kill = 1; kill <= c.kills; ++kill) {
      auto proc = liveProcess();
      ASSERT_TRUE(proc) << "kill " << kill;
      ::kill(proc->pid(), SIGKILL);
      if (kill < c.kills) {
        ASSERT_TRUE(eventually([&] { return liveProcess() && liveProcess() != proc; }));
      }
    }
    EXPECT_TRUE(eventually([] { return state() == "idle"; }));
    EXPECT_TRUE(eventually([&] { return changes() == join({proxyOn(10809, 10808), proxyOff()}); }));
    settle();
    EXPECT_EQ(active(), nullptr);
    EXPECT_EQ(liveProcess(), nullptr);
    EXPECT_EQ(countOf(messages(), lost), 1u);
    std::lock_guard lock(mu);
    EXPECT_EQ(failRoute, "direct|E1|vless");
    EXPECT_EQ(failMessage, "Connection lost");
  }
}

// A disconnect while the core starts (a sign-out, a quit) cancels the
// connect: its core ends, the system proxy is never touched, and nothing
// says "Connected" after the disconnect.
TEST_F(Connect, ADisconnectWhileTheCoreStartsCancelsTheConnect) {
  test::TimingsOverride timing;
  timing->coreStartGrace = 1500ms;  // the stand-in never listens: the whole grace
  std::thread connecting([] { connect(makeRoute("E1")); });
  ASSERT_TRUE(eventually([] { return state() == "connecting"; }));
  std::this_thread::sleep_for(200ms);
  disconnect(false);
  connecting.join();
  settle();
  EXPECT_EQ(state(), "idle");
  EXPECT_EQ(active(), nullptr);
  EXPECT_EQ(liveProcess(), nullptr);
  EXPECT_TRUE(tools_.changes().empty());
  EXPECT_EQ(messages(), std::vector<std::string>{"Connecting: direct → E1 · VLESS-WS"});
  EXPECT_TRUE(eventually([] { return liveChildren() == 0; }));
}

TEST_F(Connect, TakenHttpPortMovesBothListeners) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Earlier connects leave 10809 in TIME_WAIT; take it over all the same.
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  addr.sin_port = htons(10809);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  connect(makeRoute("E1"));
  ::close(fd);
  const int socks = socksPort, http = httpPort;
  EXPECT_NE(socks, 10808);
  EXPECT_NE(http, 10809);
  EXPECT_GT(socks, 0);
  EXPECT_GT(http, 0);
  EXPECT_EQ(state(), "connected");
  auto written = parseJSON(readFile(dataPath("config.json")).value_or(""));
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["inbounds"][0]["port"], socks);
  EXPECT_EQ((*written)["inbounds"][1]["port"], http);
  EXPECT_EQ(messages().back(),
            "Connected: direct → E1 · VLESS-WS (proxy 127.0.0.1:" + std::to_string(http) + ")");
  EXPECT_EQ(tools_.changes(), proxyOn(http, socks));
}

// The user's own switch while connected: the old core is ended and waited
// for, the new one takes the very same ports, and the system proxy is never
// put back or pointed elsewhere (no moment of direct traffic, no prompt).
TEST_F(Connect, ConnectWhileConnectedHandsThePortsOverWithoutTouchingTheProxy) {
  connect(makeRoute("E0"));
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    auto oldProc = liveProcess();
    ASSERT_TRUE(oldProc);
    auto next = makeRoute("E" + std::to_string(i));
    connect(next);
    EXPECT_TRUE(oldProc->ended());
    EXPECT_EQ(state(), "connected");
    EXPECT_EQ(active(), next);
    EXPECT_EQ(socksPort.load(), 10808);
    EXPECT_EQ(httpPort.load(), 10809);
    EXPECT_EQ(messages().back(),
              "Connected: direct → E" + std::to_string(i) + " · VLESS-WS (proxy 127.0.0.1:10809)");
  }
  settle();
  EXPECT_EQ(countOf(messages(), restarting), 0u);
  EXPECT_EQ(tools_.changes(), proxyOn(10809, 10808));
  EXPECT_TRUE(tools_.scripts().empty());
}

// A loss while the user wants protection: the system proxy stays on the
// agent's ports, which the agent holds and answers itself; a connect takes
// them over without a change, and only the user's disconnect puts their
// own settings back. With the setting off, a loss puts them back at once.
TEST_F(Connect, ALossKeepsTrafficBlockedOnTheAgentsPortsUntilTheUserDisconnects) {
  connect(makeRoute("E1"));
  loseConnection();
  EXPECT_EQ(state(), "idle");
  EXPECT_TRUE(blockedNow());
  EXPECT_EQ(liveProcess(), nullptr);
  EXPECT_TRUE(answersBlocked(10808, 10809));
  EXPECT_EQ(tools_.changes(), proxyOn(10809, 10808)) << "the user's own settings came back";

  connect(makeRoute("E2"));
  EXPECT_EQ(state(), "connected");
  EXPECT_FALSE(blockedNow());
  EXPECT_EQ(socksPort.load(), 10808);
  EXPECT_EQ(httpPort.load(), 10809);
  EXPECT_EQ(tools_.changes(), proxyOn(10809, 10808));

  // A connect from a block whose core does not come up is a loss again.
  loseConnection();
  useCore("fake_xray_exits");
  connect(makeRoute("E3"));
  EXPECT_TRUE(blockedNow());
  EXPECT_TRUE(answersBlocked(10808, 10809));
  EXPECT_EQ(tools_.changes(), proxyOn(10809, 10808));

  disconnect(true);
  EXPECT_FALSE(blockedNow());
  EXPECT_EQ(tools_.changes(), join({proxyOn(10809, 10808), proxyOff()}));
  EXPECT_TRUE(portFree(10808) && portFree(10809)) << "the held ports were kept after the disconnect";
  EXPECT_EQ(messages().back(), "Disconnected.");

  ASSERT_TRUE(test::writeTextFile(dataPath("blockonloss.txt"), "0"));
  useCore("fake_xray_stays_up");
  connect(makeRoute("E4"));
  loseConnection();
  EXPECT_FALSE(blockedNow());
  EXPECT_EQ(tools_.changes(),
            join({proxyOn(10809, 10808), proxyOff(), proxyOn(10809, 10808), proxyOff()}));
  EXPECT_TRUE(portFree(10808) && portFree(10809));
}

// With blocking on, a core that keeps ending leaves traffic blocked, and
// says so.
TEST_F(Connect, ACoreThatKeepsEndingLeavesTrafficBlocked) {
  test::TimingsOverride timing;
  timing->maxCoreRestarts = 0;
  connect(makeRoute("E1"));
  auto proc = liveProcess();
  ASSERT_TRUE(proc);
  ::kill(proc->pid(), SIGKILL);
  ASSERT_TRUE(eventually([] { return blockedNow(); }));
  EXPECT_EQ(state(), "idle");
  EXPECT_EQ(countOf(messages(), lostBlocked), 1u);
  EXPECT_TRUE(answersBlocked(10808, 10809));
  settle();
  EXPECT_EQ(tools_.changes(), proxyOn(10809, 10808));
  disconnect(false);
  EXPECT_EQ(tools_.changes(), join({proxyOn(10809, 10808), proxyOff()}));
}

TEST_F(Connect, OverlappingConnectsRunOneAfterTheOther) {
  std::thread a([] { connect(makeRoute("E1")); });
  std::thread b([] { connect(makeRoute("E2")); });
  a.join();
  b.join();

  EXPECT_EQ(state(), "connected");
  // Only the live connection's core is left running.
  EXPECT_TRUE(eventually([] { return liveChildren() == 1; }));
  auto log = messages();
  ASSERT_EQ(log.size(), 4u);
  // Each connect's two lines stand together: neither ran inside the other.
  for (size_t i : {0u, 2u}) {
    ASSERT_EQ(log[i].rfind("Connecting: ", 0), 0u) << log[i];
    const std::string label = log[i].substr(12);
    EXPECT_EQ(log[i + 1], "Connected: " + label + " (proxy 127.0.0.1:10809)");
  }
  EXPECT_NE(log[0], log[2]);
}

}  // namespace
}  // namespace quorrel
