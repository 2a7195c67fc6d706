// The account API client: failover across base URLs, the certificate pin
// checked inside the handshake, and the shape of the requests.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/state.h"
#include "core/timings.h"
#include "directory/account_api.h"
#include "directory_fixtures.h"
#include "net/curl_easy.h"
#include "net/http_get.h"
#include "support/temp_dir.h"

namespace quorrel::test {
namespace {

using namespace std::chrono_literals;

// Most tests here start loopback servers that record each request, store a server list naming
// their URLs and one pin, call api(), and compare the result with what the servers recorded. The
// recorded requests matter as much as the result: a server that fails the pin must have seen
// nothing at all. The list goes into the data folder, so a TempHome comes before storeList(). One
// test hands certificates straight to checkApiPin() with no server, and the last also sends a
// plain httpGet() to show that neither client obeys proxy variables.
TEST(AccountApi, TriesBaseUrlsInOrderUntilOneAnswers) {
  enum First { Refuses, WrongCertificate, Answers500, Answers502Text };
  struct Case {
    const char* name;
    First first;
    int status;            // of the result
    json doc;              // of the result
    size_t firstSeen;      // requests that reached the first server
    size_t secondSeen;     // requests that reached the second server
  };
  // A refused connection or a failed pin moves on to the next base URL. An HTTP answer ends the
  // search whatever its status, so with a 500 or 502 from the first server the second sees no
  // request.
  const Case cases[] = {
      {"first refuses", Refuses, 200, json{{"from", "second"}}, 0, 1},
      {"first has another certificate", WrongCertificate, 200, json{{"from", "second"}}, 0, 1},
      {"first answers 500", Answers500, 500, json{{"error", "boom"}}, 1, 0},
      {"first answers 502 in plain text", Answers502Text, 502, json::object(), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    TestCert shared;
    // The list holds one pin for all its base URLs, so both servers normally present the shared
    // certificate. With nullptr the first server makes its own, which the pin of "shared" cannot
    // match.
    ApiServer first("127.0.30.1", c.first == WrongCertificate ? nullptr : &shared);
    ApiServer second("127.0.30.2", &shared);
    ASSERT_TRUE(first.started() && second.started());
    second.answer(200, json{{"from", "second"}});
    if (c.first == Answers500) first.answer(500, json{{"error", "boom"}});
    // A body that is not JSON still counts as an answer: the result has an empty object as its
    // document, not nullopt.
    if (c.first == Answers502Text) first.answer(502, "Bad Gateway", "text/plain");
    std::string firstBase = c.first == Refuses ? refusingBase() : first.url();
    storeList(json{{"api", {firstBase, second.url()}}, {"api_pin_sha256", shared.sha256Hex}});

    ApiResult got = api("/api/config", std::nullopt, "tok");
    EXPECT_EQ(got.status, c.status);
    // The error stays empty even when the first server was refused or failed the pin, because a
    // later one answered.
    EXPECT_EQ(got.error, "");
    ASSERT_TRUE(got.doc.has_value());
    EXPECT_EQ(*got.doc, c.doc);
    EXPECT_EQ(first.seen().size(), c.firstSeen);
    EXPECT_EQ(second.seen().size(), c.secondSeen);
  }
}

TEST(AccountApi, AServerWithAnotherCertificateNeverReceivesTheRequest) {
  TempHome home;
  ApiServer impostor("127.0.30.3");
  ApiServer genuine("127.0.30.4");  // only lends its pin
  ASSERT_TRUE(impostor.started() && genuine.started());
  // The list names only the impostor but carries the other server's pin, so no base URL in it can
  // pass.
  storeList(json{{"api", {impostor.url()}}, {"api_pin_sha256", genuine.pin()}});

  ApiResult got = api("/api/login", json{{"username", "u"}, {"password", "secret"}}, "tok");
  EXPECT_EQ(got.status, 0);
  EXPECT_FALSE(got.doc.has_value());
  EXPECT_EQ(got.error, "API certificate mismatch");
  EXPECT_TRUE(impostor.seen().empty()) << "the password reached a server that failed the pin";
}

TEST(AccountApi, OnlyTheExactLowerCasePinOfTheLeafMatches) {
  TempHome home;
  ApiServer server("127.0.30.5");
  ASSERT_TRUE(server.started());
  std::string upper = server.pin();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // One digit off: the first digit changed, whatever it was.
  std::string oneOff = server.pin();
  oneOff[0] = oneOff[0] == '0' ? '1' : '0';
  // The empty pin is among them because a list without a usable pin must block the call, not
  // switch the check off.
  for (const std::string& pin : {upper, std::string(), oneOff}) {
    SCOPED_TRACE(pin);
    storeList(json{{"api", {server.url()}}, {"api_pin_sha256", pin}});
    ApiResult got = api("/api/me", std::nullopt, "");
    EXPECT_EQ(got.status, 0);
    EXPECT_FALSE(got.error.empty());
  }
  // This has to be checked before the call with the right pin below, which adds a request of its
  // own.
  EXPECT_TRUE(server.seen().empty());

  // The same server answers once the pin is exact, which shows that the pin caused the failures
  // above.
  storeList(json{{"api", {server.url()}}, {"api_pin_sha256", server.pin()}});
  EXPECT_EQ(api("/api/me", std::nullopt, "").status, 200);
}

TEST(AccountApi, SendsCompactJsonPostsAndBearerTokensOnlyWhenGiven) {
  TempHome home;
  ApiServer server("127.0.30.6");
  ASSERT_TRUE(server.started());
  storeList(json{{"api", {server.url()}}, {"api_pin_sha256", server.pin()}});

  // A body makes the call a POST and nullopt makes it a GET; an empty token leaves the
  // Authorization header out. The fixture answers 200 with "{}" until told otherwise.
  EXPECT_EQ(api("/api/login", json{{"username", "ab"}, {"password", "p w"}}, "").status, 200);
  EXPECT_EQ(api("/api/config", std::nullopt, "t0k").status, 200);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/login");
  EXPECT_EQ(seen[0].contentType, "application/json");
  // The keys come out sorted, "password" before "username", though they were given the other way
  // round.
  EXPECT_EQ(seen[0].body, R"({"password":"p w","username":"ab"})");
  EXPECT_EQ(seen[0].authorization, "(none)");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/api/config");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].authorization, "Bearer t0k");
}

TEST(AccountApi, UnusableBaseUrlsAreSkippedWithoutAnError) {
  TempHome home;
  LoopbackServer plain;  // an "http" base would send the request unauthenticated
  int plainHits = 0;
  plain.server().Get(".*", [&](const httplib::Request&, httplib::Response&) { ++plainHits; });
  ASSERT_TRUE(plain.start("127.0.30.7"));
  // In turn: no base URLs, no "api" member at all (null stands for that below), a string where an
  // array belongs, and an array whose entries are an http URL, a number, text that is no URL, and
  // a scheme without a host.
  const json apis[] = {
      json::array(),
      json(nullptr),
      json("https://127.0.30.7:1"),
      json{plain.url(), 5, "not a url", "https://"},
  };
  for (const json& apiValue : apis) {
    SCOPED_TRACE(apiValue.dump());
    json list{{"api_pin_sha256", std::string(64, 'a')}};
    if (!apiValue.is_null()) list["api"] = apiValue;
    storeList(list);
    ApiResult got = api("/api/me", std::nullopt, "tok");
    EXPECT_EQ(got.status, 0);
    // Skipped entries leave status 0 with an empty error, unlike a failed pin, which also gives
    // status 0 but names its reason.
    EXPECT_EQ(got.error, "");
    EXPECT_FALSE(got.doc.has_value());
  }
  EXPECT_EQ(plainHits, 0);
}

TEST(AccountApi, CheckApiPinLooksAtTheLeafOnly) {
  TestCert leaf, other;
  EXPECT_EQ(checkApiPin({}, leaf.sha256Hex), "no certificate");
  EXPECT_EQ(checkApiPin({leaf.der}, leaf.sha256Hex), "");
  EXPECT_EQ(checkApiPin({leaf.der, other.der}, leaf.sha256Hex), "");
  // A pinned certificate further up the chain proves nothing: certificates are public, and the
  // handshake only proves possession of the leaf's key.
  EXPECT_EQ(checkApiPin({other.der, leaf.der}, leaf.sha256Hex), "API certificate mismatch");
  EXPECT_EQ(checkApiPin({leaf.der}, ""), "API certificate mismatch");
}

// Proxy variables name a port where nothing listens: any client that obeyed
// them would fail.
TEST(DirectConnections, EnvironmentProxiesHaveNoEffect) {
  TempHome home;
  ApiServer server("127.0.30.8");
  ASSERT_TRUE(server.started());
  LoopbackServer relay;
  relay.server().Get("/servers2.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("list", "application/json");
  });
  ASSERT_TRUE(relay.start("127.0.30.9"));
  storeList(json{{"api", {server.url()}}, {"api_pin_sha256", server.pin()}});

  const char* names[] = {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY",
                         "HTTPS_PROXY", "ALL_PROXY"};
  for (const char* name : names) setenv(name, "http://127.0.0.1:9", 1);
  // An exemption that covers loopback would let this test pass even if the clients obeyed the
  // proxy variables.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");

  HttpGetResult got = httpGet(relay.url() + "/servers2.json", 4s, timings().maxDocument);
  EXPECT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.body, "list");
  EXPECT_EQ(api("/api/me", std::nullopt, "").status, 200);
  EXPECT_EQ(server.seen().size(), 1u);

  // The environment belongs to the whole process, so the dead proxy would otherwise reach later
  // tests too.
  for (const char* name : names) unsetenv(name);
}

}  // namespace
}  // namespace quorrel::test
