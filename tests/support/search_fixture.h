#pragma once
// A small service on loopback for route-search tests and the search
// benchmark: relays and exits as plain HTTP listeners, a scratch data and
// program folder with the SOCKS proxy-core stand-in, and a signed-in account.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/tls_fixture.h"

namespace quorrel::test {

// One loopback host:port (port 0: any free one) that answers GETs from a table of paths (anything
// else 404) after an optional delay, and counts what it was asked.
class FakeHttp {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };
  FakeHttp(const std::string& address, int port, std::map<std::string, Answer> answers,
           std::chrono::milliseconds delay = {});
  bool ok() const { return ok_; }
  // The port listened on (the system's choice when 0 was asked for).
  int port() { return server_.port(); }
  int hits(const std::string& path);

 private:
  LoopbackServer server_;
  std::mutex lock_;
  std::map<std::string, int> hits_;
  bool ok_ = false;
};

// A 204 for the check path, as an exit or a relay forward would carry it.
FakeHttp::Answer noContent();

// A fresh folder used as both `dataDir` and `exeDir`, removed with everything
// in it when the object goes away. Resets the shared state.
class ScratchHome {
 public:
  ScratchHome();
  ~ScratchHome();
  const std::string& path() const { return path_; }
  // Places the SOCKS stand-in where `xrayBin` looks for the proxy core.
  void installFakeXray();
  // Stores `list` as "servers.json" (the stored copy wins by its version).
  void writeList(const json& list);
  // Keys for every named exit, as the account configuration holds them.
  void signIn(const std::vector<std::string>& exitNames);

 private:
  std::string path_;
};

// The built-in list's version: stored test lists must be above it.
int64_t builtinVersion();

// Check requests go to this URL through the tested route; the stand-in
// carries them to the fake listener of the route's first hop.
inline constexpr const char* testCheckURL = "http://check.quorrel.test/generate_204";

}  // namespace quorrel::test
