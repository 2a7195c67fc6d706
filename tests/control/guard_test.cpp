/*
 * Checks the control server's admission rules by calling the functions directly, with no socket or
 * running server. Hand-built requests go to the guard, to a guarded handler and to the handlers
 * found in the real path table, and the response each one fills in is then inspected. The host
 * check is a separate function that takes only the header's text, so the handlers here run without
 * it.
 */
#include <gtest/gtest.h>

#include "app/path_table.h"
#include "control/server.h"
#include "core/embedded.h"

namespace quorrel {
namespace {

HttpRequest request(const std::string& method,
                         std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest req;
  req.method = method;
  for (auto& [k, v] : headers) req.headers.emplace_back(k, v);
  return req;
}

TEST(Guard, AdmitsOnlyPostWithHeaderValueOne) {
  // Each refused case differs from the admitted first one in a single respect, so a failure names
  // the rule that broke. "01" would slip through if the value were compared as a number.
  struct Case {
    const char* name;
    HttpRequest req;
    bool admitted;
  } cases[] = {
      {"post with 1", request("POST", {{"X-Quorrel", "1"}}), true},
      {"header name in other case", request("POST", {{"x-quorrel", "1"}}), true},
      {"header name upper case", request("POST", {{"X-QUORREL", "1"}}), true},
      {"get", request("GET", {{"X-Quorrel", "1"}}), false},
      {"lower-case method", request("post", {{"X-Quorrel", "1"}}), false},
      {"put", request("PUT", {{"X-Quorrel", "1"}}), false},
      {"missing header", request("POST", {}), false},
      {"empty value", request("POST", {{"X-Quorrel", ""}}), false},
      {"01", request("POST", {{"X-Quorrel", "01"}}), false},
      {"true", request("POST", {{"X-Quorrel", "true"}}), false},
      {"2", request("POST", {{"X-Quorrel", "2"}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(guardAdmits(c.req), c.admitted) << c.name;
}

TEST(Guard, RefusalIsForbiddenAndTheHandlerDoesNotRun) {
  bool ran = false;
  // The lambda holds `ran` by reference, so the flag shows whether the guard let the call through.
  Handler h = guard([&](const HttpRequest&) {

    ran = true;
    return json{{"ok", true}};
  }).handler;
  HttpResponse res;
  h(request("GET", {{"X-Quorrel", "1"}}), res);
  EXPECT_FALSE(ran);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "forbidden\n");
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");

  // A fresh response, so the status and body checked below cannot be left over from the refusal.
  HttpResponse ok;
  h(request("POST", {{"X-Quorrel", "1"}}), ok);
  EXPECT_TRUE(ran);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
}

TEST(HostCheck, OnlyTheAgentsOwnLoopbackNames) {
  EXPECT_TRUE(hostAllowed("127.0.0.1:47321"));
  EXPECT_TRUE(hostAllowed("localhost:47321"));
  // The match is exact: the port must be there and be 47321, and upper case is refused.
  for (const char* host : {"", "evil.example:47321", "127.0.0.1", "localhost", "127.0.0.1:80",
                           "LOCALHOST:47321", "127.0.0.2:47321", "[::1]:47321"})
    EXPECT_FALSE(hostAllowed(host)) << host;
}

TEST(PathTable, EveryPathButRootMatchesOnlyItself) {
  PathTable table = buildPathTable();
  auto bodyFor = [&](const std::string& path, const std::string& method = "GET") {
    const Handler* h = table.match(path);
    // EXPECT does not stop the lambda, so a missing handler must be skipped here before it is
    // dereferenced.
    EXPECT_NE(h, nullptr) << path;
    HttpResponse res;
    if (h) (*h)(request(method, {}), res);
    return res;
  };
  const std::string mainPage(embedded::mainPage), oldPage(embedded::oldPage);
  // If both pages were equal, the "/old" check below would pass even when that path fell back to
  // the main page.
  ASSERT_NE(mainPage, oldPage);
  // "/old/", "/state/x" and "/v2" show that neither a trailing slash nor a shared prefix reaches
  // another row.
  for (const char* path : {"/", "/favicon.ico", "/old/", "/v2/unknown", "/state/x", "/v2"}) {
    auto res = bodyFor(path);
    EXPECT_EQ(res.body, mainPage) << path;
    EXPECT_EQ(res.header("Cache-Control"), "no-store") << path;
  }
  auto old = bodyFor("/old");
  EXPECT_EQ(old.body, oldPage);
  // Guarded rows refuse a GET; state documents answer any method.
  for (const char* path : {"/quit", "/power", "/v2/disconnect", "/v2/login"})
    EXPECT_EQ(bodyFor(path).status, 403) << path;
  // The POST carries no X-Quorrel header, so a 200 shows that these rows are unguarded.
  for (const char* method : {"GET", "POST"}) {
    EXPECT_EQ(bodyFor("/state", method).status, 200);
    EXPECT_EQ(bodyFor("/v2/state", method).status, 200);
  }
}

TEST(PathTable, RowsAreRegisteredInTheDocumentedOrder) {
  PathTable table = buildPathTable();
  std::vector<std::string> paths;
  for (const auto& row : table.rows()) paths.push_back(row.path);
  const std::vector<std::string> expected = {
      "/",           "/old",           "/v2/state",  "/v2/login",   "/v2/loginSub",
      "/v2/connect", "/v2/disconnect", "/v2/refresh", "/v2/retest", "/v2/setting",
      "/v2/logout",  "/v2/restartToUpdate", "/state", "/login",    "/power",
      "/country",    "/use",           "/logout",    "/quit"};
  // Vector equality covers length and order: adding, removing or moving a row fails until the list
  // above follows.
  EXPECT_EQ(paths, expected);
}

}  // namespace
}  // namespace quorrel
