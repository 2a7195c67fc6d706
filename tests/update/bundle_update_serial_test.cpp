// End to end: the real application bundle (the `bundle` and `release-zip`
// build products) updates itself from a loopback relay and restarts. Serial:
// the relay serves on the built-in list's first entry address and the fixed
// relay port, and the agents claim the control port.
#include <cstdint>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/digest.h"
#include "core/files.h"
#include "core/state.h"
#include "directory/list_refresh.h"
#include "directory/server_list.h"
#include "support/agent_process.h"
#include "support/list_signing.h"
#include "support/proc_scan.h"
#include "support/replica_client.h"
#include "update/update_fixtures.h"

namespace quorrel {
namespace {

using namespace std::chrono_literals;

// Serves a signed list, its signature and (once) the release archive.
class Relay {
 public:
  Relay(const std::string& host, std::string list, std::string archive)
      : list_(std::move(list)), sig_(test::signWithDemoKey(list_)), archive_(std::move(archive)) {
    server_.Get("/servers2.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(list_, "application/json");
    });
    server_.Get("/servers2.json.sig", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(sig_, "application/octet-stream");
    });
    // Once only: the restarted build is again build 4 and would otherwise
    // install the same archive over and over.
    server_.Get("/app/Quorrel-mac.zip", [this](const httplib::Request&, httplib::Response& res) {
      if (downloads_++ > 0) {
        res.status = 404;
        return;
      }
      res.set_content(archive_, "application/zip");
    });
    // The replica's relay may have served this address moments ago: take
    // the port over its closing connections (SO_REUSEADDR, not the library's
    // SO_REUSEPORT) and give a replica that is still ending a few seconds.
    server_.set_socket_options([](int sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    for (int attempt = 0; attempt < 100 && !bound_; ++attempt) {
      bound_ = server_.bind_to_port(host, entryHttpPort);
      if (!bound_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (bound_) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Relay() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }
  bool signedList() const { return !sig_.empty(); }
  int downloads() const { return downloads_; }

 private:
  std::string list_, sig_, archive_;
  httplib::Server server_;
  std::thread thread_;
  std::atomic<int> downloads_{0};
  bool bound_ = false;
};

TEST(BundleUpdate, RealBundleDownloadsVerifiesInstallsAndRestarts) {
  // This test's relay takes the built-in list's first relay address, which
  // the suite's replica serves too: end the replica (the next test that
  // needs it starts it again).
  ASSERT_TRUE(test::stopReplica());
  test::TempDir root;
  const std::string build = QUORREL_BUILD_DIR;
  const std::string app = root / "Quorrel.app";
  std::filesystem::copy(build + "/Quorrel.app", app, std::filesystem::copy_options::recursive);
  ASSERT_TRUE(test::exists(app + "/Contents/MacOS/Quorrel"));

  // The release: the release-zip product plus a marker file.
  std::filesystem::copy_file(build + "/Quorrel-mac.zip", root / "release.zip");
  {
    int error = 0;
    zip_t* archive = zip_open((root / "release.zip").c_str(), 0, &error);
    ASSERT_NE(archive, nullptr);
    static const char marker[] = "new build marker";
    zip_source_t* source = zip_source_buffer(archive, marker, sizeof marker - 1, 0);
    ASSERT_GE(zip_file_add(archive, "Quorrel.app/Contents/Resources/marker.txt", source, 0), 0);
    ASSERT_EQ(zip_close(archive), 0);
  }
  const std::string release = readFile(root / "release.zip", SIZE_MAX).value();

  // A signed list newer than the built-in one announcing build 5 on the
  // built-in list's first relay.
  dataDir = "";
  json list = publicList();
  const std::string host = entryHosts(list).at(0);
  list["version"] = num(list, "version") + 1;
  list["entries"] = json::array({{{"name", "Relay"}, {"ip", host}}});
  list["app"]["mac"] = {{"version", 5}, {"file", "app/Quorrel-mac.zip"}, {"sha256", sha256Hex(release)}};
  Relay relay(host, list.dump(), release);
  ASSERT_TRUE(relay.signedList());
  ASSERT_TRUE(relay.bound()) << host << ":" << entryHttpPort;

  std::filesystem::create_directories(root / "home");
  std::filesystem::create_directories(root / "emptybin");  // no browser opener to find
  test::AgentProcess old(app + "/Contents/MacOS/Quorrel",
                         {{"HOME", root / "home"}, {"PATH", root / "emptybin"}});
  ASSERT_TRUE(old.waitUntilServing());

  // First check after 5 s, then download, install and restart.
  EXPECT_TRUE(old.process().waitFor(60s));
  EXPECT_EQ(old.process().exitStatus(), 0);
  EXPECT_EQ(relay.downloads(), 1);

  auto client = test::controlClient();
  std::string state;
  test::eventually(
      [&] {
        auto res = client.Get("/v2/state");
        if (res && res->status == 200) state = res->body;
        return !state.empty();
      },
      15s);
  EXPECT_NE(state.find("Quorrel for Mac ready."), std::string::npos) << state;
  EXPECT_EQ(state.find("Update installed."), std::string::npos) << state;

  EXPECT_EQ(readFile(app + "/Contents/Resources/marker.txt").value_or(""), "new build marker");
  EXPECT_FALSE(test::exists(app + ".old"));
  EXPECT_FALSE(test::exists(app + ".new"));
  EXPECT_FALSE(test::exists(root / "home/Library/Application Support/Quorrel/update.zip"));
  // Only the new instance runs from the bundle; the old one is gone.
  auto running = test::processesBelow(app);
  EXPECT_EQ(running.size(), 1u);
  for (pid_t pid : running) EXPECT_NE(pid, old.process().pid());

  for (pid_t pid : running) ::kill(pid, SIGKILL);
  EXPECT_TRUE(test::eventually([&] { return test::processesBelow(app).empty(); }));
}

}  // namespace
}  // namespace quorrel
