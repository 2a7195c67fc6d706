#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "core/files.h"
#include "net/ports.h"
#include "routes/route_fixtures.h"
#include "routes/xray.h"
#include "support/timings_override.h"
#include "support/waiting.h"

namespace quorrel {
namespace {

using namespace std::chrono_literals;
using test::DataFolderTest;
using test::TempDir;

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

class StartXray : public DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    exeDir = bundle_.path();
  }
  // Puts the recording stand-in where the proxy core belongs.
  void installRecorder() {
    std::string recorder = std::string(QUORREL_TEST_PROGRAM_DIR) + "/fake_xray_recorder";
    ASSERT_EQ(::symlink(recorder.c_str(), xrayBin().c_str()), 0);
  }
  // The stand-in's record, once it has written it.
  std::optional<json> awaitRecord() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto text = readFile(xrayBin() + ".record")) return parseObject(*text);
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  TempDir bundle_;
};

// The core's log lines that count as a connection it could not carry
// through a given first hop, as v2ray and Xray word them.
TEST(CoreLog, OnlyAFailedOutboundNamingTheHopCounts) {
  const std::string refused =
      "2026/12/16 17:58:46 [Warning] [409046842] v2ray.com/core/app/proxyman/outbound: failed to "
      "process outbound traffic > v2ray.com/core/proxy/vmess/outbound: failed to find an available "
      "destination > v2ray.com/core/common/retry: [dial tcp 127.0.1.2:10086: connect: connection "
      "refused] > v2ray.com/core/common/retry: all retry attempts failed";
  struct Case {
    const char* name;
    std::string line;
    const char* hop;
    bool counts;
  } cases[] = {
      {"a refused dial to the hop", refused, "127.0.1.2:10086", true},
      {"Xray's wording", "[Warning] [1] app/proxyman/outbound: failed to process outbound traffic > "
       "proxy/vless/outbound: failed to find an available destination > common/retry: [transport/"
       "internet/tcp: failed to dial to tcp:[2001:db8::1]:443 > i/o timeout]", "[2001:db8::1]:443", true},
      {"another hop", refused, "127.0.1.3:10086", false},
      {"a longer port", refused, "127.0.1.2:1008", false},
      {"a longer address", refused, "27.0.1.2:10086", false},
      {"the hop named without a failure",
       "[Info] [2] proxy/vmess/outbound: tunneling request to tcp:example.test:80 via 127.0.1.2:10086",
       "127.0.1.2:10086", false},
      {"an inbound's failure", "[Warning] [3] proxy/http: failed to read response from 127.0.1.2:10086",
       "127.0.1.2:10086", false},
      {"no hop", refused, "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(reportsOutboundFailure(c.line, c.hop), c.counts) << c.name;
}

// The access log's lines that count as the user's traffic in the tunnel, as
// v2ray and Xray word them.
TEST(CoreLog, OnlyAUserConnectionThroughTheTunnelIsUse) {
  const char* check = "check.quorrel.test:443";
  struct Case {
    const char* name;
    const char* line;
    bool counts;
  } cases[] = {
      {"v2ray, through the tunnel",
       "2026/12/17 16:56:13 127.0.0.1:54266 accepted //www.quorrel.test:443 [proxy]", true},
      {"Xray, through the tunnel",
       "2026/12/17 16:56:13 from 127.0.0.1:54266 accepted tcp:www.quorrel.test:443 [http -> proxy]",
       true},
      {"Xray's other arrow", "2026/12/17 16:56:13 from 127.0.0.1:1 accepted udp:1.1.1.1:53 [socks >> proxy]",
       true},
      {"sent direct (a private address)",
       "2026/12/17 16:56:11 127.0.0.1:54246 accepted http://192.168.1.1/ [http -> direct]", false},
      {"the agent's own check", "2026/12/17 16:56:12 127.0.0.1:54252 accepted //check.quorrel.test:443 [proxy]",
       false},
      {"a warning naming the tunnel",
       "2026/12/17 16:56:14 [Warning] [4265723987] proxy/http: failed to read response from "
       "www.quorrel.test > io: read/write on closed pipe [proxy]",
       false},
      {"an unfinished line", "2026/12/17 16:56:13 127.0.0.1:54266 accepted //www.quorrel.test:443 [pro",
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(reportsTunnelUse(c.line, check), c.counts) << c.name;
}

TEST_F(StartXray, ProxyCoreLivesBesideTheAgent) {
  EXPECT_EQ(xrayBin(), bundle_.path() + "/xray-" + QUORREL_TEST_ARCH);
}

TEST_F(StartXray, RunsTheCoreOnTheWrittenFileFromItsOwnFolder) {
  installRecorder();
  // An older file of the same name is replaced, mode included.
  ASSERT_TRUE(test::writeTextFile(dataPath("probe.json"), "old", 0644));
  json config = {{"outbounds", json::array({{{"tag", "p0"}, {"protocol", "vless"}}})},
                 {"log", {{"loglevel", "warning"}}},
                 {"inbounds", json::array()},
                 {"a<b", "x&y"}};
  XrayStart started = startXray(config, "probe.json");
  ASSERT_TRUE(started.proc) << started.error;
  EXPECT_EQ(started.error, "");

  const std::string path = dataPath("probe.json");
  const std::string want =
      "{\n"
      " \"a\\u003cb\": \"x\\u0026y\",\n"
      " \"inbounds\": [],\n"
      " \"log\": {\n"
      "  \"loglevel\": \"warning\"\n"
      " },\n"
      " \"outbounds\": [\n"
      "  {\n"
      "   \"protocol\": \"vless\",\n"
      "   \"tag\": \"p0\"\n"
      "  }\n"
      " ]\n"
      "}";
  EXPECT_EQ(readFile(path).value_or(""), want);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto record = awaitRecord();
  ASSERT_TRUE(record) << "the stand-in never ran";
  EXPECT_EQ((*record)["argv"], json::array({xrayBin(), "run", "-c", path}));
  EXPECT_EQ(realPath(str((*record)["cwd"])), realPath(exeDir));
  EXPECT_EQ((*record)["stdioNull"], json::array({true, true, true}));
  EXPECT_EQ(str((*record)["config"]), want) << "the core must find the file whole at start";

  // Starting never waits for the core, and the caller's kill ends it.
  EXPECT_FALSE(started.proc->ended());
  started.proc->kill();
  EXPECT_TRUE(started.proc->waitFor(10s));
}

TEST_F(StartXray, MissingCoreIsAnErrorAfterTheFileIsWritten) {
  XrayStart started = startXray({{"log", json::object()}}, "retest.json");
  EXPECT_FALSE(started.proc);
  EXPECT_NE(started.error.find(xrayBin()), std::string::npos) << started.error;
  EXPECT_EQ(readFile(dataPath("retest.json")).value_or(""), "{\n \"log\": {}\n}");
}

TEST_F(StartXray, CoreThatIsNotExecutableIsAnError) {
  ASSERT_TRUE(test::writeTextFile(xrayBin(), "#!/bin/sh\nexit 0\n", 0600));
  XrayStart started = startXray(json::object(), "config.json");
  EXPECT_FALSE(started.proc);
  EXPECT_FALSE(started.error.empty());
}

TEST_F(StartXray, UnwritableDataFolderStartsNothing) {
  installRecorder();
  dataDir = folder_.path() + "/missing";
  XrayStart started = startXray(json::object(), "config.json");
  EXPECT_FALSE(started.proc);
  EXPECT_NE(started.error.find(dataDir), std::string::npos) << started.error;
}

// A run killed while connected leaves its core's record behind: the next
// start ends that core, also when that run's app was elsewhere (macOS runs
// an app opened from Downloads from a new random folder at every start), and
// only a process of this user that still runs a core, never one that merely
// got the same pid or another user's.
TEST_F(StartXray, AStartEndsTheCoresAnEarlierRunRecordedAndNothingElse) {
  const std::string name = std::string("xray-") + QUORREL_TEST_ARCH;
  TempDir translocated;
  ::chmod(translocated.path().c_str(), 0755);
  const std::string core = bundle_.path() + "/" + name;
  const std::string elsewhere = translocated.path() + "/" + name;
  for (const std::string& copy : {core, elsewhere})
    ASSERT_EQ(std::system(("cp '" + std::string(QUORREL_TEST_PROGRAM_DIR) + "/fake_xray_stays_up' '" +
                           copy + "' && chmod 0755 '" + copy + "'").c_str()),
              0);
  auto leftover = spawnProcess(SpawnOptions{core, {"--outlive-parent"}});
  auto leftoverElsewhere = spawnProcess(SpawnOptions{elsewhere, {"--outlive-parent"}});
  auto stranger = spawnProcess(SpawnOptions{"/bin/sleep", {"30"}});
  // Another user's core (as root only: an ordinary user cannot start one).
  std::shared_ptr<Process> othersCore;
  if (::geteuid() == 0)
    othersCore = spawnProcess(SpawnOptions{"/usr/bin/setpriv",
                                           {"--reuid=65534", "--regid=65534", "--clear-groups", elsewhere,
                                            "--outlive-parent"}});
  ASSERT_TRUE(leftover && leftoverElsewhere && stranger);
  std::this_thread::sleep_for(100ms);  // all have started their programs
  json cores = {{{"pid", leftover->pid()}, {"path", realPath(core)}},
                {{"pid", leftoverElsewhere->pid()}, {"path", realPath(elsewhere)}},
                // A pid now used by another program: left alone.
                {{"pid", stranger->pid()}, {"path", realPath(core)}}};
  if (othersCore) cores.push_back({{"pid", othersCore->pid()}, {"path", realPath(elsewhere)}});
  ASSERT_TRUE(writeFileAtomic(dataPath("cores.json"), json{{"cores", cores}}.dump()));

  endLeftoverCores();
  EXPECT_TRUE(leftover->waitFor(2s));
  EXPECT_TRUE(leftoverElsewhere->waitFor(2s)) << "the core of a run from another folder was left";
  EXPECT_FALSE(stranger->waitFor(300ms));
  stranger->kill();
  if (othersCore) {
    EXPECT_FALSE(othersCore->waitFor(300ms)) << "another user's core was ended";
    othersCore->kill();
  }
  // The record now lists nothing.
  auto after = parseObject(readFile(dataPath("cores.json")).value_or(""));
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["cores"], json::array());

  // A damaged record is ignored.
  ASSERT_TRUE(writeFileAtomic(dataPath("cores.json"), "{\"cores\": [[[[ broken"));
  endLeftoverCores();
}

// The record is the user's file: a planted one may name any process with
// its true program, or numbers that are no pid. Only this agent's own core
// program is ever ended.
TEST_F(StartXray, APlantedRecordEndsNothingButTheAgentsOwnCore) {
  auto stranger = spawnProcess(SpawnOptions{"/bin/sleep", {"30"}});
  ASSERT_TRUE(stranger);
  std::this_thread::sleep_for(100ms);  // it runs its program
  const json planted = {{"cores",
                         {{{"pid", stranger->pid()}, {"path", realPath("/bin/sleep")}},
                          {{"pid", 1e300}, {"path", realPath("/bin/sleep")}},
                          {{"pid", -1}, {"path", realPath("/bin/sleep")}},
                          {{"pid", static_cast<double>(stranger->pid()) + 0.5}, {"path", realPath("/bin/sleep")}}}}};
  ASSERT_TRUE(writeFileAtomic(dataPath("cores.json"), planted.dump()));
  endLeftoverCores();
  EXPECT_FALSE(stranger->waitFor(300ms)) << "a process that is not the agent's core was ended";
  stranger->kill();
}

TEST_F(StartXray, RunningCoresAreRecordedUntilTheyEnd) {
  installRecorder();
  XrayStart started = startXray(json{{"log", json::object()}}, "probe.json");
  ASSERT_TRUE(started.proc);
  auto listed = [] {
    auto doc = parseObject(readFile(dataPath("cores.json")).value_or(""));
    return doc ? (*doc)["cores"].size() : 0;
  };
  EXPECT_EQ(listed(), 1u);
  started.proc->kill();
  started.proc->wait();
  EXPECT_TRUE(test::eventually([&] { return listed() == 0; }, 2s));
}

// A core's configuration holds the exit's keys: it goes when the core ends,
// unless the next core's configuration was written under the same name
// meanwhile; at sign-out every such file goes.
TEST_F(StartXray, AConfigurationGoesWithItsCore) {
  installRecorder();
  auto exists = [](const std::string& name) { return readFile(dataPath(name)).has_value(); };
  XrayStart first = startXray(json{{"n", 1}}, "probe.json");
  ASSERT_TRUE(first.proc);
  EXPECT_TRUE(exists("probe.json"));
  first.proc->kill();
  EXPECT_TRUE(test::eventually([&] { return !exists("probe.json"); }, 2s));

  XrayStart old = startXray(json{{"n", 2}}, "retest.json");
  XrayStart next = startXray(json{{"n", 3}}, "retest.json");
  ASSERT_TRUE(old.proc && next.proc);
  old.proc->kill();
  old.proc->wait();
  std::this_thread::sleep_for(200ms);  // its reaper has run
  EXPECT_EQ(parseObject(readFile(dataPath("retest.json")).value_or("")), json({{"n", 3}}));

  ASSERT_TRUE(writeFileAtomic(dataPath("config.json"), "{}"));
  removeCoreConfigs();
  for (const char* name : {"config.json", "probe.json", "retest.json"}) EXPECT_FALSE(exists(name)) << name;
  next.proc->kill();
  next.proc->wait();
}

// Waiting for a starting core's listeners: the wait ends when they open, when
// the core ends, or at the limit, whichever comes first.
class CoreListeners : public StartXray {
 protected:
  // Places `program` from the test programs where the proxy core belongs.
  void useCore(const std::string& program) {
    ASSERT_EQ(::symlink((std::string(QUORREL_TEST_PROGRAM_DIR) + "/" + program).c_str(),
                        xrayBin().c_str()),
              0);
  }
  // A core configuration with one SOCKS inbound per port.
  static json configFor(const std::vector<int>& ports) {
    json inbounds = json::array();
    for (int port : ports) {
      inbounds.push_back({{"tag", "in" + std::to_string(port)}, {"listen", "127.0.0.1"},
                          {"port", port}, {"protocol", "socks"}});
    }
    json out = {{"tag", "p"}, {"protocol", "trojan"},
                {"settings", {{"servers", json::array({{{"address", "127.0.0.1"}, {"port", 9}}})}}}};
    return {{"inbounds", inbounds}, {"outbounds", json::array({out})}};
  }
};

TEST_F(CoreListeners, EndsWhenTheListenersOpenTheCoreEndsOrTheLimitPasses) {
  struct Case {
    const char* name;
    const char* program;
    int listenDelayMs;  // -1: no delay file
    std::chrono::milliseconds limit;
    CoreStart expected;
    std::chrono::milliseconds atLeast, below;
  };
  const Case cases[] = {
      // Slower than every old fixed wait, yet well inside the limit.
      {"slow listeners", "fake_xray_socks", 900, 5000ms, CoreStart::listening, 900ms, 3000ms},
      {"quick listeners", "fake_xray_socks", -1, 5000ms, CoreStart::listening, 0ms, 1000ms},
      {"never listens", "fake_xray_stays_up", -1, 600ms, CoreStart::timedOut, 600ms, 2500ms},
      {"listens too late", "fake_xray_socks", 3000, 400ms, CoreStart::timedOut, 400ms, 2500ms},
      {"ends at once", "fake_xray_exits", -1, 5000ms, CoreStart::ended, 0ms, 1500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(xrayBin().c_str());
    ::unlink(dataPath("listen-delay-ms").c_str());
    useCore(c.program);
    if (c.listenDelayMs >= 0) {
      ASSERT_TRUE(test::writeTextFile(dataPath("listen-delay-ms"), std::to_string(c.listenDelayMs)));
    }
    std::vector<int> ports = {freePort(), freePort()};
    while (ports[1] == ports[0]) ports[1] = freePort();
    XrayStart started = startXray(configFor(ports), "probe.json");
    ASSERT_TRUE(started.proc) << started.error;
    auto begin = std::chrono::steady_clock::now();
    CoreStart result = awaitListeners(*started.proc, ports, c.limit);
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(result, c.expected);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
    if (result == CoreStart::listening) {
      for (int port : ports) EXPECT_FALSE(portFree(port)) << port;
    }
    started.proc->kill();
    started.proc->wait();
  }
}

}  // namespace
}  // namespace quorrel
