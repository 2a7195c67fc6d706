// The update check against real relays on loopback. Serial: relays serve on
// the fixed relay port, each on its own loopback address.
#include <cstdint>
#include <openssl/evp.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "core/files.h"
#include "core/state.h"
#include "directory/list_refresh.h"
#include "directory/server_list.h"
#include "update/app_update.h"
#include "update/hostile_archives.h"
#include "update/update_fixtures.h"

namespace quorrel {
namespace {

using test::exists;
using test::modeOf;

std::string sha256Hex(const std::string& data, bool upper = false) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, upper ? "%02X" : "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// An entry relay that serves one release file; every other path is 404.
class Relay {
 public:
  Relay(const std::string& host, std::string body) : body_(std::move(body)) {
    server_.Get("/app/Quorrel-mac.zip", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.set_content(body_, "application/zip");
    });
    bound_ = server_.bind_to_port(host, entryHttpPort);
    if (bound_) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Relay() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }
  int hits() const { return hits_; }

 private:
  std::string body_;
  httplib::Server server_;
  std::thread thread_;
  std::atomic<int> hits_{0};
  bool bound_ = false;
};

// A stored list, newer than the built-in one, naming the relays and the
// "app" object given.
void storeList(const std::string& folder, const std::vector<std::string>& hosts, const json& app) {
  std::string saved = dataDir;
  dataDir = "";  // the built-in copy only
  double builtin = num(publicList(), "version");
  dataDir = saved;
  json entries = json::array();
  for (size_t i = 0; i < hosts.size(); ++i)
    entries.push_back({{"name", "relay" + std::to_string(i)}, {"ip", hosts[i]}});
  json list = {{"version", builtin + 1}, {"entries", entries}, {"exits", json::array()},
               {"app", app}};
  ASSERT_TRUE(test::writeTextFile(folder + "/servers.json", list.dump(), 0600));
}

json macRecord(int build, const std::string& digest) {
  return {{"mac", {{"version", build}, {"file", "app/Quorrel-mac.zip"}, {"sha256", digest}}}};
}

std::vector<std::string> messages() {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (auto it = logLines.rbegin(); it != logLines.rend(); ++it) out.push_back(it->substr(10));
  return out;
}

std::string pending() {
  std::lock_guard lock(mu);
  return pendingUpdate;
}

void setState(const std::string& state) {
  std::lock_guard lock(mu);
  connState = state;
}

const std::string release = "PK release archive bytes";
const std::string announced = "A new Quorrel version is available. Downloading...";
const std::string waiting = "Update downloaded. It installs when you disconnect.";

class UpdateCheck : public ::testing::Test {
 protected:
  test::TempHome home_;
};

TEST_F(UpdateCheck, NoNewerMacBuildDoesNothing) {
  Relay relay("127.0.0.2", release);
  ASSERT_TRUE(relay.bound());
  const json apps[] = {
      macRecord(4, sha256Hex(release)),
      macRecord(3, sha256Hex(release)),
      json{{"windows", {{"version", 9}}}},
      json{{"mac", "5"}},
      json::array(),
  };
  for (const auto& app : apps) {
    SCOPED_TRACE(app.dump());
    storeList(dataDir, {"127.0.0.2"}, app);
    checkAppUpdate();
    EXPECT_EQ(relay.hits(), 0);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(pending(), "");
  }
}

TEST_F(UpdateCheck, SkipsARelayWithAnotherDigestAndKeepsTheVerifiedFile) {
  Relay wrong("127.0.0.2", "tampered bytes");
  Relay right("127.0.0.3", release);
  ASSERT_TRUE(wrong.bound() && right.bound());
  storeList(dataDir, {"127.0.0.2", "127.0.0.3"}, macRecord(5, sha256Hex(release)));
  setState("connected");
  checkAppUpdate();

  EXPECT_EQ(wrong.hits(), 1);
  EXPECT_EQ(right.hits(), 1);
  EXPECT_EQ(readFile(dataPath("update.zip"), SIZE_MAX).value_or(""), release);
  EXPECT_EQ(modeOf(dataPath("update.zip")), 0600u);
  EXPECT_EQ(pending(), dataPath("update.zip"));
  EXPECT_EQ(messages(), (std::vector<std::string>{announced, waiting}));
}

// A digest in capitals names the same archive; an archive that changed in
// the data folder since (here: damaged) is no longer the waiting build, and
// the next check fetches it again.
TEST_F(UpdateCheck, UpperCaseDigestIsAcceptedAndAChangedArchiveIsFetchedAgain) {
  Relay relay("127.0.0.2", release);
  ASSERT_TRUE(relay.bound());
  storeList(dataDir, {"127.0.0.2"}, macRecord(5, sha256Hex(release, true)));
  setState("connecting");
  checkAppUpdate();
  ASSERT_TRUE(test::writeTextFile(dataPath("update.zip"), "stale"));
  checkAppUpdate();  // the next round, still not installed

  EXPECT_EQ(relay.hits(), 2);
  EXPECT_EQ(readFile(dataPath("update.zip"), SIZE_MAX).value_or(""), release);
  EXPECT_EQ(pending(), dataPath("update.zip"));
  EXPECT_EQ(messages(), (std::vector<std::string>{announced, waiting, announced, waiting}));
}

// The archive in the data folder is the build the list names: the next check
// of this run downloads nothing and says nothing again, and neither does the
// first check of the next run (a Quit leaves the archive for it), which takes
// it up as waiting.
TEST_F(UpdateCheck, AWaitingBuildIsNotDownloadedAgainNorAfterARestart) {
  Relay relay("127.0.0.2", release);
  ASSERT_TRUE(relay.bound());
  storeList(dataDir, {"127.0.0.2"}, macRecord(5, sha256Hex(release)));
  setState("connected");
  checkAppUpdate();
  checkAppUpdate();
  EXPECT_EQ(relay.hits(), 1);
  EXPECT_EQ(messages(), (std::vector<std::string>{announced, waiting}));

  {
    std::lock_guard lock(mu);  // what a new run knows: only the file
    pendingUpdate.clear();
    logLines.clear();
  }
  setWaitingUpdate(0, "");
  checkAppUpdate();
  EXPECT_EQ(relay.hits(), 1);
  EXPECT_EQ(pending(), dataPath("update.zip"));
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"An update downloaded earlier installs when you disconnect."}));
}

TEST_F(UpdateCheck, NoRelayReachableReportsTheFailure) {
  storeList(dataDir, {"127.0.0.4", "127.0.0.5"}, macRecord(5, sha256Hex(release)));
  checkAppUpdate();
  EXPECT_EQ(messages(),
            (std::vector<std::string>{announced, "Update download failed; will try again later."}));
  EXPECT_EQ(pending(), "");
  EXPECT_FALSE(exists(dataPath("update.zip")));
}

// Idle or searching: the verified archive is installed at once and the
// process restarts (so the check runs inside a bundle, in a child process).
TEST_F(UpdateCheck, InstallsAtOnceWhenNoConnectionIsUp) {
  for (const char* state : {"idle", "searching"}) {
    SCOPED_TRACE(state);
    test::TempBundle bundle;
    ASSERT_TRUE(test::writeZip(bundle.archive(), test::workingRelease("new build")));
    std::string archive = readFile(bundle.archive(), SIZE_MAX).value();
    Relay relay("127.0.0.2", archive);
    ASSERT_TRUE(relay.bound());
    storeList(bundle.data(), {"127.0.0.2"}, macRecord(5, sha256Hex(archive)));

    auto out = bundle.run("check", {std::string("--state=") + state});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(readFile(bundle.path() + "/Contents/Info.plist").value_or(""), "new build");
    EXPECT_FALSE(exists(bundle.data() + "/update.zip"));
    EXPECT_NE(readFile(bundle.opened()).value_or(""), "");
  }
}

// An app macOS translocated could not be replaced by any install: a newer
// build is not downloaded at all (it would be again at every start), and
// the log says what helps.
TEST_F(UpdateCheck, ATranslocatedAppDownloadsNothing) {
  test::TempBundle bundle("AppTranslocation/6C2B1A3E-8D5F/d/Quorrel.app");
  ASSERT_TRUE(test::writeZip(bundle.archive(), test::workingRelease("new build")));
  const std::string archive = readFile(bundle.archive(), SIZE_MAX).value();
  Relay relay("127.0.0.2", archive);
  ASSERT_TRUE(relay.bound());
  storeList(bundle.data(), {"127.0.0.2"}, macRecord(5, sha256Hex(archive)));

  auto out = bundle.run("check", {"--state=idle"});
  EXPECT_EQ(out.status, 3);
  EXPECT_EQ(relay.hits(), 0);
  ASSERT_EQ(out.log.size(), 1u) << out.log;
  EXPECT_EQ(out.log[0].get<std::string>().substr(10), moveToApplications);
  EXPECT_FALSE(exists(bundle.data() + "/update.zip"));
  EXPECT_EQ(out.pending, "");
  EXPECT_EQ(readFile(bundle.path() + "/Contents/Info.plist").value_or(""), "old build");
}

// A file other than the one the signed list names, here an archive built to
// write beside the bundle, is neither saved nor installed, even when idle.
TEST_F(UpdateCheck, AFileWithAnotherDigestIsNeitherSavedNorInstalled) {
  test::TempBundle bundle;
  const std::string root = parentPath(bundle.apps());
  ASSERT_TRUE(test::writeZip(bundle.archive(), test::workingRelease("new build")));
  const std::string listed = readFile(bundle.archive(), SIZE_MAX).value();
  ASSERT_EQ(::unlink(bundle.archive().c_str()), 0);
  Relay relay("127.0.0.2", test::releaseWith({test::stored("../outside.txt", "x")}));
  ASSERT_TRUE(relay.bound());
  storeList(bundle.data(), {"127.0.0.2"}, macRecord(5, sha256Hex(listed)));
  const auto before = test::snapshot(root);

  auto out = bundle.run("check", {"--state=idle"});
  EXPECT_EQ(out.status, 3);
  EXPECT_EQ(relay.hits(), 1);
  EXPECT_EQ(test::changes(before, test::snapshot(root)), std::vector<std::string>{});
  ASSERT_EQ(out.log.size(), 2u) << out.log;  // newest first
  EXPECT_EQ(out.log[0].get<std::string>().substr(10),
            "Update download failed: the file is not the one the signed list names; will try again "
            "later.");
  EXPECT_EQ(out.log[1].get<std::string>().substr(10), announced);
  EXPECT_EQ(out.pending, "");
  EXPECT_EQ(readFile(bundle.opened()).value_or(""), "");
}

}  // namespace
}  // namespace quorrel
