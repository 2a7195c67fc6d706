/*
 * Sets up the surroundings of a route search: HTTP listeners that count what they are asked, a
 * temporary folder made the shared `dataDir` and `exeDir`, and an account document stored under
 * the shared mutex. Creating a ScratchHome resets the shared state before it sets the folders, so
 * whatever a test adds to that state has to come afterwards.
 */
#include "support/search_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/embedded.h"
#include "core/files.h"
#include "core/state.h"
#include "platform/platform.h"

namespace quorrel::test {

FakeHttp::FakeHttp(const std::string& address, int port, std::map<std::string, Answer> answers,
                   std::chrono::milliseconds delay) {
  // The table is captured by copy because the handler outlives the constructor's arguments. It is
  // in place before the server starts below.
  server_.server().Get(".*", [this, answers, delay](const httplib::Request& req,
                                                      httplib::Response& res) {
    {
      // Requests run on the server's worker threads, so the counts need the lock. It is released
      // before the delay, which lets slow answers overlap and keeps hits() from waiting for them.
      // Paths that end in 404 are counted too.
      std::lock_guard lock(lock_);
      ++hits_[req.path];
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    auto it = answers.find(req.path);
    if (it == answers.end()) {
      res.status = 404;
      return;
    }
    res.status = it->second.status;
    if (!it->second.body.empty()) res.set_content(it->second.body, "application/octet-stream");
  });
  ok_ = port == 0 ? server_.start(address) : server_.start(address, port);
}

int FakeHttp::hits(const std::string& path) {
  std::lock_guard lock(lock_);
  // A path that was not asked for reads as 0, since operator[] adds a zero entry for it.
  return hits_[path];
}

FakeHttp::Answer noContent() { return {204, ""}; }

ScratchHome::ScratchHome() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "quorrel-search-XXXXXX").string();
  // mkdtemp writes the final name over the X's in `pattern`. When it fails, `path_` stays empty
  // and the destructor removes nothing.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  resetSharedState();
  dataDir = path_;
  exeDir = path_;
}

ScratchHome::~ScratchHome() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

void ScratchHome::installFakeXray() {
  std::error_code ignored;
  std::filesystem::create_symlink(std::string(QUORREL_TEST_PROGRAM_DIR) + "/fake_xray_socks",
                                  joinPath(path_, "xray-" + platform::archName()), ignored);
}

void ScratchHome::writeList(const json& list) {
  (void)writeFileAtomic(joinPath(path_, "servers.json"), writeCompact(list));
}

void ScratchHome::signIn(const std::vector<std::string>& exitNames) {
  json keys = json::array();
  for (const auto& name : exitNames) {
    keys.push_back({{"name", name},
                    {"uuid", "uuid-" + name},
                    {"trojan_password", "pw-" + name},
                    {"ss_password", "c3VbbNGpi6edpdBjJLPcHO=="}});
  }
  std::lock_guard lock(mu);
  accountDoc = json{{"token", "test-token"},
                    {"account", {{"username", "tester"}}},
                    {"config", {{"exits", keys}}}};
}

int64_t builtinVersion() {
  auto list = parseObject(embedded::builtinList);
  // A list that does not parse counts as version 0.
  return list ? static_cast<int64_t>(num(*list, "version")) : 0;
}

}  // namespace quorrel::test
