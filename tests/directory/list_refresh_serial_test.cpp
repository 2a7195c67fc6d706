// The list refresh against relays on the fixed relay port, each on its own
// loopback address.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "directory/list_refresh.h"
#include "directory/server_list.h"
#include "directory_fixtures.h"
#include "support/list_signing.h"
#include "support/temp_dir.h"
#include "support/timings_override.h"

namespace quorrel::test {
namespace {

using namespace std::chrono_literals;

// What one relay serves; a missing optional answers 404.
struct RelayOffer {
  std::optional<std::string> list;
  std::optional<std::string> signature;
};

// Tests assert started() before refreshing, since a relay that failed to bind would look like one
// with nothing to offer. The constructor only records the result, because gtest's ASSERT macros
// cannot be used in a constructor.
class Relay {
 public:
  Relay(const std::string& host, RelayOffer offer) : offer_(std::move(offer)) {
    auto serve = [](const std::optional<std::string>& bytes) {
      return [bytes](const httplib::Request&, httplib::Response& res) {
        if (!bytes) {
          res.status = 404;
          return;
        }
        res.set_content(*bytes, "application/octet-stream");
      };
    };
    server_.server().Get("/servers2.json", serve(offer_.list));
    server_.server().Get("/servers2.json.sig", serve(offer_.signature));
    started_ = server_.start(host, entryHttpPort);
  }
  bool started() const { return started_; }

 private:
  RelayOffer offer_;
  LoopbackServer server_;
  bool started_ = false;
};

// A relay that accepts connections and never answers.
class SilentRelay {
 public:
  // The socket listens but accept() is never called: the kernel completes the handshake from the
  // backlog, so a client connects, sends its request and then waits until its own time limit.
  explicit SilentRelay(const std::string& host) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(entryHttpPort);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    started_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               ::listen(fd_, 8) == 0;
  }
  ~SilentRelay() { ::close(fd_); }
  bool started() const { return started_; }

 private:
  int fd_ = -1;
  bool started_ = false;
};

const char* relayHosts[] = {"127.0.20.1", "127.0.20.2", "127.0.20.3"};

// A list file as a relay serves it: pretty-printed, CRLF line ends.
std::string listFile(const std::string& versionText) {
  // The version text goes in as it is, so a caller can pass 12, 12.7 or a quoted "12" and get a
  // whole number, a fraction or a string in the JSON.
  return "{\r\n  \"version\": " + versionText + ",\r\n  \"entries\": [{\"name\": \"R1\", \"ip\": \"" +
         relayHosts[0] + "\"}],\r\n  \"exits\": []\r\n}\r\n";
}

RelayOffer signedList(const std::string& versionText) {
  std::string list = listFile(versionText);
  return {list, signWithDemoKey(list)};
}

class ListRefresh : public ::testing::Test {
 protected:
  // Five above the built-in version, so that inUse - 1 still beats the built-in list: with 10
  // built in, 15 is in use and the older offer is 14, which must be refused because of the stored
  // list.
  const int64_t inUse = builtinVersion() + 5;
  // The list in use points at the relays given, in order.
  void useRelays(std::vector<std::string> hosts) {
    json entries = json::array();
    for (const std::string& host : hosts) entries.push_back(json{{"name", host}, {"ip", host}});
    storeList(json{{"version", inUse}, {"entries", entries}});
    before = readFile(dataPath("servers.json")).value_or("");
  }
  std::string stored() { return readFile(dataPath("servers.json")).value_or(""); }

  TempHome home;
  std::string before;
};

TEST_F(ListRefresh, StoresTheNewestVerifiedListExactlyAsServed) {
  RelayOffer newer = signedList(std::to_string(inUse + 4));
  // This list is newer than the one in use too, so settling for the first acceptable answer would
  // return inUse + 2 and fail the test.
  Relay a(relayHosts[0], signedList(std::to_string(inUse + 2)));
  Relay b(relayHosts[1], newer);
  ASSERT_TRUE(a.started() && b.started());
  useRelays({relayHosts[0], relayHosts[1]});

  EXPECT_EQ(updateList(), inUse + 4);
  // The served bytes have indentation and CRLF line ends; parsing and rewriting them would change
  // them and break the signature checked next.
  EXPECT_EQ(stored(), *newer.list);
  EXPECT_TRUE(signatureOK(stored(), *newer.signature));
  EXPECT_EQ(num(publicList(), "version"), inUse + 4);
  // The same relays offer nothing newer now.
  EXPECT_EQ(updateList(), 0);
}

TEST_F(ListRefresh, IgnoresListsThatAreNotNewerVerifiedObjects) {
  EVP_PKEY* otherKey = EVP_RSA_gen(2048);
  ASSERT_NE(otherKey, nullptr);
  std::string newer = listFile(std::to_string(inUse + 3));
  std::string otherSignature = signWith(otherKey, newer);
  EVP_PKEY_free(otherKey);
  std::string array = "[" + std::to_string(inUse + 3) + "]";

  struct Case {
    const char* name;
    RelayOffer offer;
  };
  // With 15 in use, the fraction case offers 15.7, which is larger as a floating-point number but
  // must not count as newer.
  const Case cases[] = {
      {"signed by another key", {newer, otherSignature}},
      {"no signature", {newer, std::nullopt}},
      {"signature of other bytes", {newer, signWithDemoKey(newer + " ")}},
      {"list answers 404", {std::nullopt, signWithDemoKey(newer)}},
      {"the version in use", signedList(std::to_string(inUse))},
      {"an older version", signedList(std::to_string(inUse - 1))},
      {"a fraction above the version in use", signedList(std::to_string(inUse) + ".7")},
      {"version as a string", signedList("\"" + std::to_string(inUse + 3) + "\"")},
      {"a signed array", {array, signWithDemoKey(array)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay(relayHosts[0], c.offer);
    ASSERT_TRUE(relay.started());
    // Stored again for every case, so an offer wrongly accepted in one cannot raise the version
    // the next is compared with.
    useRelays({relayHosts[0]});
    EXPECT_EQ(updateList(), 0);
    EXPECT_EQ(stored(), before);
  }
}

TEST_F(ListRefresh, OneBadRelayDoesNotSpoilTheOthers) {
  SilentRelay silent(relayHosts[0]);
  Relay good(relayHosts[1], signedList(std::to_string(inUse + 1)));
  ASSERT_TRUE(silent.started() && good.started());
  // Besides the silent relay, the list names an empty host and an address where this test starts
  // no relay; neither may keep the good relay's list from being used.
  useRelays({relayHosts[0], "", relayHosts[1], "127.0.20.4"});
  TimingsOverride shorter;
  shorter->listFetch = 500ms;

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(updateList(), inUse + 1);
  auto took = std::chrono::steady_clock::now() - start;
  // Two fetches one after the other at the silent relay, each given up at
  // its limit, the relays asked in parallel.
  EXPECT_GE(took, 950ms);
  // The expected wait is 2 x 500 ms = 1 s; the lower bound allows 50 ms of timer slack and this
  // one 3 s for a slow machine.
  EXPECT_LT(took, 4s);
  EXPECT_EQ(num(publicList(), "version"), inUse + 1);
}

TEST_F(ListRefresh, AListWithoutEntriesAsksNobody) {
  // The version has to be above the built-in one, or publicList() would fall back to the built-in
  // list instead of this one.
  storeList(json{{"version", inUse}});
  before = stored();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(updateList(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(stored(), before);
}

}  // namespace
}  // namespace quorrel::test
