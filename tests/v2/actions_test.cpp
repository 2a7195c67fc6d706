// The eight v2 actions and the state route, over real HTTP requests to the
// control server's path table running on a loopback port of its own.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "app/path_table.h"
#include "control/server.h"
#include "core/files.h"
#include "core/state.h"
#include "core/tasks.h"
#include "directory/account.h"
#include "routes/route_names.h"
#include "support/temp_dir.h"
#include "v2/actions.h"
#include "v2/flow_dependencies.h"
#include "v2/flows.h"
#include "v2_fakes.h"

namespace quorrel {
namespace {

using test::connStateNow;
using test::eventually;
using test::Gate;
using test::makeRoute;

// The agent's own control server and path table on a free loopback port.
class ActionsServer {
 public:
  // Port 0 asks the system for a free port, which client() then reads back with port(). A fatal
  // assertion cannot be used in a constructor, so a failed start is recorded and the test goes on.
  ActionsServer() {
    if (!server_.start(buildPathTable(), 0)) ADD_FAILURE() << "control server did not start";
  }
  httplib::Client client() const {
    // Built anew for each call, so no two requests share a connection or its state. The long read
    // timeout leaves room for actions that answer after their work is over, such as the retest.
    httplib::Client c("127.0.0.1", server_.port());
    c.set_read_timeout(std::chrono::seconds(30));
    return c;
  }

 private:
  ControlServer server_;
};

// Tests send requests to a real server while the steps behind the flows are fakes whose world
// records each call. Tests also set and read the agent's globals directly, under mu; the fakes'
// world has its own lock. The server is declared last, so it is built after the temporary home and
// the fakes and destroyed before them.
class ActionsTest : public ::testing::Test {
 protected:
  test::TempHome home;
  test::FakeSteps fakes;
  ActionsServer server;

  // POST with the admission header; the answer's body parsed.
  json post(const std::string& path, const std::string& body = "") {
    auto res = server.client().Post(path, {{"X-Quorrel", "1"}}, body, "application/json");
    if (!res) {
      // No answer is a test failure and gives null, which equals no object a test expects, so the
      // caller's comparison fails as well instead of crashing.
      ADD_FAILURE() << "no answer from " << path;
      return nullptr;
    }
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_FALSE(res->body.empty());
    // back() on an empty string is undefined, and the expectation above does not stop the helper,
    // hence the second test for empty.
    if (!res->body.empty()) {
      EXPECT_EQ(res->body.back(), '\n');
    }
    // A body that is not JSON also comes back as null.
    return parseJSON(res->body).value_or(json(nullptr));
  }
  // The type of the body picks the overload: a std::string goes out byte for byte, which lets
  // tests send malformed bodies, and a json is serialised first.
  json post(const std::string& path, const json& body) { return post(path, writeCompact(body)); }

  // Returns by value, so a list taken from the fakes' world can still be compared after the read
  // is over.
  template <typename F>
  auto seen(F f) { return fakes.read(f); }
  // Sets what the fake account API answers from now on. Status 0 stands for nobody answering: the
  // document is left out and an error text is given instead, while any other status carries doc
  // and no error.
  void setApiAnswer(int status, json doc) {
    std::lock_guard guard(fakes.world().lock);
    fakes.world().apiAnswer = ApiResult{status ? std::optional<json>(doc) : std::nullopt, status,
                                        status ? "" : "connection refused"};
  }
  // Signs in without a request, in memory and on disk. The token "t" matters: the tests of a
  // refused sign-in name it to hit the current one. The inner block releases mu before saveAccount
  // is called.
  void signIn() {
    {
      std::lock_guard lock(mu);
      accountDoc = json{{"token", "t"}, {"account", {{"username", "demo"}}}, {"config", nullptr}};
    }
    ASSERT_TRUE(saveAccount());
  }
  // Sets the connected state by hand. No flow runs, so the fakes record no connect, and whatever
  // they list afterwards was caused by the action under test.
  void connectTo(const RouteRef& route) {
    std::lock_guard lock(mu);
    activeRoute = route;
    connState = "connected";
  }
};

// Each path gets each case, and each refusal is checked for side effects as well as for its
// status. post() is not used here because it adds the header itself and expects 200.
TEST_F(ActionsTest, ActionsAdmitOnlyPostWithTheHeader) {
  struct Case {
    const char* name;
    const char* method;
    httplib::Headers headers;
    int status;
  };
  // The header's value must be exactly "1", so "true", "01" and an empty value are refused. Header
  // names are case-insensitive in HTTP, so "x-quorrel" is admitted.
  const Case cases[] = {
      {"GET with the header", "GET", {{"X-Quorrel", "1"}}, 403},
      {"POST without the header", "POST", {}, 403},
      {"header set to true", "POST", {{"X-Quorrel", "true"}}, 403},
      {"header set to 01", "POST", {{"X-Quorrel", "01"}}, 403},
      {"empty header", "POST", {{"X-Quorrel", ""}}, 403},
      {"lower-case header name", "POST", {{"x-quorrel", "1"}}, 200},
      {"POST with the header", "POST", {{"X-Quorrel", "1"}}, 200},
  };
  for (const char* path : {"/v2/login", "/v2/logout", "/v2/setting"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      // Done again for each case, because an admitted logout ends the sign-in and an admitted
      // setting writes the file. Without this, a refused case could not show that it changed
      // nothing.
      signIn();
      ::unlink(dataPath("autoconnect.txt").c_str());
      auto client = server.client();
      // One body serves all three paths. It is a complete setting, and for login it has no "u", so
      // an admitted login answers with an error object and status 200 without trying to sign in.
      std::string body = R"({"k":"autoconnect","v":true})";
      auto res = std::string(c.method) == "GET" ? client.Get(path, c.headers)
                                                : client.Post(path, c.headers, body, "application/json");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.status);
      if (c.status == 403) {
        // The refusal is plain text, not a JSON object like the answers of the actions.
        EXPECT_EQ(res->body, "forbidden\n");
        // Nothing ran: still signed in, no setting written, no sign-in tried.
        std::lock_guard lock(mu);
        EXPECT_TRUE(accountDoc.has_value());
        EXPECT_FALSE(readFile(dataPath("autoconnect.txt")).has_value());
      } else {
        EXPECT_EQ(res->body.back(), '\n');
        EXPECT_TRUE(parseObject(res->body).has_value()) << res->body;
        // The action saw the body.
        if (std::string(path) == "/v2/setting") {
          EXPECT_EQ(readFile(dataPath("autoconnect.txt")), "1");
        }
      }
    }
  }
  // Covers the admitted logins too: their body names no user, so they end before the login step.
  EXPECT_TRUE(seen([](auto& w) { return w.logins.empty(); }));
}

TEST_F(ActionsTest, StateRouteAnswersAnyRequestWithoutCaching) {
  {
    std::lock_guard lock(mu);
    // Characters that have a meaning in HTML, to see how the state route writes them.
    logLines = {"12:00:00  A & B <ok>"};
  }
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    auto client = server.client();
    // The GET has no admission header and the POST has neither that header nor a JSON type: unlike
    // the actions, this route asks for none of it.
    auto res = std::string(method) == "GET" ? client.Get("/v2/state")
                                            : client.Post("/v2/state", "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(res->body.back(), '\n');
    EXPECT_NE(res->body.find(R"("log":["12:00:00  A \u0026 B \u003cok\u003e"])"),
              std::string::npos) << res->body;
    auto doc = parseObject(res->body);
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["loggedIn"], false);
    EXPECT_EQ((*doc)["conn"], "off");
  }
  // A name that is no action is answered by the page route.
  auto res = server.client().Post("/v2/app", {{"X-Quorrel", "1"}}, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(ActionsTest, UsernameSignIn) {
  // No failure means that the fake login succeeds, and no asked means that login must not be
  // called at all, so the input has to be turned down before that step.
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> failure;  // what login answers
    json answer;
    std::optional<std::pair<std::string, std::string>> asked;  // login's arguments
  };
  // A missing body, an array and a number as the name all end like a blank name. A missing
  // password is passed on as an empty string, and a failure text from login reaches the answer
  // unchanged.
  const Case cases[] = {
      {"blank username", R"({"u":"   ","p":"x"})", std::nullopt,
       json{{"error", "Enter your username"}}, std::nullopt},
      {"no body at all", "", std::nullopt, json{{"error", "Enter your username"}}, std::nullopt},
      {"body that is not an object", "[1,2]", std::nullopt,
       json{{"error", "Enter your username"}}, std::nullopt},
      {"username is not a string", R"({"u":5})", std::nullopt,
       json{{"error", "Enter your username"}}, std::nullopt},
      {"account API unreachable", R"({"u":"demo"})",
       "Could not reach the server. Check your internet and try again.",
       json{{"error", "Could not reach the server. Check your internet and try again."}},
       std::pair<std::string, std::string>{"demo", ""}},
      {"server's own text", R"({"u":"demo","p":"no"})", "Wrong password",
       json{{"error", "Wrong password"}}, std::pair<std::string, std::string>{"demo", "no"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Cleared for each case, so the list compared below holds this case's calls alone.
      std::lock_guard guard(fakes.world().lock);
      fakes.world().logins.clear();
      fakes.world().loginFailure = c.failure;
    }
    EXPECT_EQ(post("/v2/login", c.body), c.answer);
    auto logins = seen([](auto& w) { return w.logins; });
    if (c.asked)
      EXPECT_EQ(logins, (std::vector<std::pair<std::string, std::string>>{*c.asked}));
    else
      EXPECT_TRUE(logins.empty());
  }
  // Something that must not happen cannot be polled for, so a follow-up started by mistake gets
  // 100 ms to show before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(seen([](auto& w) { return w.dailyFetches; }), 0);  // no sign-in, no follow-up

  // Success: the username trimmed, the password as sent; then the usage fetch
  // and, with auto-connect on, a connect of {"t":"auto"} that searches first.
  {
    std::lock_guard guard(fakes.world().lock);
    fakes.world().loginFailure.reset();
    fakes.world().logins.clear();
    fakes.world().found = {makeRoute("R", "Dallas", "ss", "working")};
  }
  {
    std::lock_guard lock(mu);
    // A choice other than automatic, so that the last check proves the sign-in replaced it.
    selection = json{{"t", "loc"}, {"id", "DE"}};
  }
  EXPECT_EQ(post("/v2/login", json{{"u", "  demo \t"}, {"p", " p w "}}), json::object());
  EXPECT_EQ(seen([](auto& w) { return w.logins; }),
            (std::vector<std::pair<std::string, std::string>>{{"demo", " p w "}}));
  // The answer does not wait for the follow-ups, so both the usage fetch and the connect are
  // polled for.
  EXPECT_TRUE(eventually([&] { return seen([](auto& w) { return w.dailyFetches; }) == 1; }));
  EXPECT_TRUE(eventually([&] { return connStateNow() == "connected"; }));
  EXPECT_EQ(seen([](auto& w) { return w.searches; }), 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(selection, (json{{"t", "auto"}}));
}

TEST_F(ActionsTest, SubscriptionSignIn) {
  // 32 hex digits in mixed case. The cases expect them in lower case at the API, so the link is
  // normalised before it is sent.
  const std::string token = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    const char* name;
    std::string link;
    int status;  // the API's answer; 0: nobody answered
    json doc;
    json answer;
    std::optional<std::string> sent;  // the "sub" the API saw
  };
  // The link is searched for a run of 32 hex digits, whatever stands around it. 31 digits followed
  // by "/z" are too few, and nothing is sent. "ffff" plus the token makes 36 digits, of which the
  // first 32 go out: "ffff" and the token's first 28. A 401 has a fixed text whatever the API
  // says; other failures show the API's text if it is a string with something in it, and otherwise
  // the status, so the number 7 gives "login failed (502)".
  const Case cases[] = {
      {"no link", "", 200, json::object(), json{{"error", "Paste the full subscription link"}},
       std::nullopt},
      {"31 digits in a row", "https://x.test/sub/" + token.substr(0, 31) + "/z", 200,
       json::object(), json{{"error", "Paste the full subscription link"}}, std::nullopt},
      {"nobody answers", token, 0, json::object(),
       json{{"error", "Could not reach the server. Check your internet and try again."}},
       "0123456789abcdef0123456789abcdef"},
      {"link refused", "sub://" + token, 401, json{{"error", "gone"}},
       json{{"error", "This subscription link is not valid."}},
       "0123456789abcdef0123456789abcdef"},
      {"server's own text", "x" + token + "y", 429, json{{"error", "Slow down"}},
       json{{"error", "Slow down"}}, "0123456789abcdef0123456789abcdef"},
      {"other status without text", "link:" + token, 500, json::object(),
       json{{"error", "login failed (500)"}}, "0123456789abcdef0123456789abcdef"},
      {"other status with an empty text", token, 503, json{{"error", ""}},
       json{{"error", "login failed (503)"}}, "0123456789abcdef0123456789abcdef"},
      {"longer run takes its first 32", "ffff" + token, 502, json{{"error", 7}},
       json{{"error", "login failed (502)"}}, "ffff0123456789abcdef0123456789ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setApiAnswer(c.status, c.doc);
    {
      std::lock_guard guard(fakes.world().lock);
      // The fake adds to this list, and the check for exactly one call below needs it empty at the
      // start of each case.
      fakes.world().apiCalls.clear();
    }
    EXPECT_EQ(post("/v2/loginSub", json{{"link", c.link}}), c.answer);
    auto calls = seen([](auto& w) { return w.apiCalls; });
    if (c.sent) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].first, "/api/login");
      EXPECT_EQ(calls[0].second, (json{{"sub", *c.sent}}));
    } else {
      EXPECT_TRUE(calls.empty());
    }
    std::lock_guard lock(mu);
    // Neither a refusal nor a bad link may leave anything behind, in memory here or on disk after
    // the loop.
    EXPECT_FALSE(accountDoc.has_value());
  }
  EXPECT_FALSE(readFile(dataPath("account.json")).has_value());

  // Status 200: exactly the three members, a missing one as null, saved;
  // with auto-connect off a background search follows.
  ASSERT_TRUE(writeFileAtomic(dataPath("autoconnect.txt"), "0"));
  // Holds the search open, so that the state can be read while it runs.
  auto gate = std::make_shared<Gate>();
  {
    std::lock_guard guard(fakes.world().lock);
    fakes.world().searchGate = gate;
  }
  // "extra" must be dropped and the missing "config" must turn up as null, both in memory and in
  // account.json.
  setApiAnswer(200, json{{"token", "tok"}, {"account", {{"username", "sub-user"}}}, {"extra", 1}});
  EXPECT_EQ(post("/v2/loginSub", json{{"link", token}}), json::object());
  const json stored = {{"token", "tok"}, {"account", {{"username", "sub-user"}}}, {"config", nullptr}};
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(accountDoc, stored);
  }
  EXPECT_EQ(parseObject(readFile(dataPath("account.json")).value_or("")), stored);
  // Once someone waits at the gate the search has certainly begun, so the state read next cannot
  // be too early.
  ASSERT_TRUE(gate->someoneWaiting());
  json doc = post("/v2/state");
  EXPECT_EQ(doc["refreshing"], true);
  // A background search shows as refreshing, not as connecting.
  EXPECT_EQ(doc["conn"], "off");
  EXPECT_EQ(doc["user"], "sub-user");
  gate->open();
  EXPECT_TRUE(eventually([&] { return post("/v2/state")["refreshing"] == false; }));
  EXPECT_TRUE(eventually([&] { return seen([](auto& w) { return w.dailyFetches; }) == 1; }));
  EXPECT_TRUE(seen([](auto& w) { return w.connected.empty(); }));
  std::lock_guard lock(mu);
  // This sign-in and its search must log nothing. A failure per line shows the text of whatever
  // was logged.
  for (const std::string& line : logLines) ADD_FAILURE() << "logged: " << line;
}

TEST_F(ActionsTest, SettingWritesOnlyTheKnownKeys) {
  struct Case {
    json body;
    const char* file;  // the file of the key written, if any
    std::optional<std::string> written;
  };
  // Only the JSON value true is stored as "1". The string "1", the number 1 and a missing value
  // are stored as "0", so a malformed request turns the setting off. Keys are compared exactly:
  // "blockonloss" is unknown although the file has that name, and an unknown key still gets the
  // empty answer.
  const Case cases[] = {
      {json{{"k", "autoconnect"}, {"v", true}}, "autoconnect.txt", "1"},
      {json{{"k", "autoconnect"}, {"v", false}}, "autoconnect.txt", "0"},
      {json{{"k", "autoconnect"}, {"v", "1"}}, "autoconnect.txt", "0"},
      {json{{"k", "autoconnect"}, {"v", 1}}, "autoconnect.txt", "0"},
      {json{{"k", "autoconnect"}}, "autoconnect.txt", "0"},
      {json{{"k", "blockOnLoss"}, {"v", false}}, "blockonloss.txt", "0"},
      {json{{"k", "blockOnLoss"}, {"v", true}}, "blockonloss.txt", "1"},
      {json{{"k", "autoconn"}, {"v", true}}, nullptr, std::nullopt},
      {json{{"k", "blockonloss"}, {"v", false}}, nullptr, std::nullopt},
      {json::object(), nullptr, std::nullopt},
  };
  // File name and key in the state document; for the second pair they differ in case.
  const std::pair<const char*, const char*> keys[] = {{"autoconnect.txt", "autoconnect"},
                                                      {"blockonloss.txt", "blockOnLoss"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(writeCompact(c.body));
    // Both files go first, so that a value left by the case before cannot pass for one written
    // now.
    for (const auto& [file, key] : keys) ::unlink(dataPath(file).c_str());
    EXPECT_EQ(post("/v2/setting", c.body), json::object());
    for (const auto& [file, key] : keys) {
      const bool ours = c.file && std::string(c.file) == file;
      // Both files are looked at in each case, which also catches a value written under the wrong
      // key.
      EXPECT_EQ(readFile(dataPath(file)), ours ? c.written : std::nullopt) << file;
      if (!ours) continue;
      struct stat st {};
      ASSERT_EQ(::stat(dataPath(file).c_str(), &st), 0);
      // Readable and writable by the owner alone.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // The state route must report the new value at once, with no restart in between.
      EXPECT_EQ(post("/v2/state")["settings"][key], *c.written == "1");
    }
  }
}

TEST_F(ActionsTest, RefreshTwiceStartsOneSearch) {
  // Keeps the first search from ending before the second refresh arrives; otherwise two searches
  // in a row would be correct.
  auto gate = std::make_shared<Gate>();
  auto found = makeRoute("R", "Dallas", "ss");
  {
    std::lock_guard guard(fakes.world().lock);
    fakes.world().searchGate = gate;
    fakes.world().found = {found};
  }
  EXPECT_EQ(post("/v2/refresh"), json::object());
  // Sent without waiting for the first search to reach the gate, so the first refresh must already
  // count as running when its answer goes out.
  EXPECT_EQ(post("/v2/refresh"), json::object());
  ASSERT_TRUE(gate->someoneWaiting());
  json doc = post("/v2/state");
  // The refresh shows its progress in "phase" while "conn" stays off, since nobody asked for a
  // connection.
  EXPECT_EQ(doc["refreshing"], true);
  EXPECT_EQ(doc["conn"], "off");
  EXPECT_EQ(doc["phase"], "Testing routes");
  gate->open();
  EXPECT_TRUE(eventually([&] { return post("/v2/state")["refreshing"] == false; }));
  EXPECT_EQ(seen([](auto& w) { return w.searches; }), 1);
  // The account and the usage are fetched once as well: the second refresh adds no work of any
  // kind.
  EXPECT_TRUE(eventually([&] {
    return seen([](auto& w) { return w.refreshAccounts == 1 && w.dailyFetches == 1; });
  }));
  EXPECT_EQ(post("/v2/state")["routes"].size(), 1u);
}

TEST_F(ActionsTest, RefreshWhileConnectedRetestsTheFirstTwelveIdsInOrder) {
  std::vector<RouteRef> routes;
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    // Listed in an order that differs from the ids' byte order.
    std::string exit = "Exit" + std::to_string((i * 7) % 20);
    routes.push_back(makeRoute("R", exit, "ss", "working"));
    ids.push_back("R|" + exit + "|ss");
  }
  // Byte order is not number order. The "|" after the number sorts after the digits, so
  // "R|Exit10|ss" comes before "R|Exit1|ss", and the first twelve are Exit0, Exit10 to Exit19 and
  // then Exit1.
  std::sort(ids.begin(), ids.end());
  ids.resize(12);
  {
    std::lock_guard lock(mu);
    routeList = routes;
  }
  // Number 3 in the list is Exit1 (3 * 7 = 21, less 20), so the route in use is itself among the
  // twelve.
  connectTo(routes[3]);
  {
    std::lock_guard guard(fakes.world().lock);
    fakes.world().retestTakes = std::chrono::milliseconds(5);
  }
  EXPECT_EQ(post("/v2/refresh"), json::object());
  EXPECT_TRUE(eventually([&] { return post("/v2/state")["refreshing"] == false; }));
  // Compared as a list, so the order counts as well as the choice. A search or a disconnect here
  // would disturb the live connection, which the next checks rule out.
  EXPECT_EQ(seen([](auto& w) { return w.retests; }), ids);
  EXPECT_EQ(seen([](auto& w) { return w.searches; }), 0);
  EXPECT_TRUE(seen([](auto& w) { return w.disconnects.empty(); }));
  EXPECT_EQ(connStateNow(), "connected");
  EXPECT_TRUE(eventually([&] {
    return seen([](auto& w) { return w.refreshAccounts == 1 && w.dailyFetches == 1; });
  }));
}

TEST_F(ActionsTest, RetestAnswersOnceTheRetestIsOver) {
  {
    std::lock_guard guard(fakes.world().lock);
    // Long enough to tell an answer sent after the retest from one sent when it starts.
    fakes.world().retestTakes = std::chrono::milliseconds(300);
  }
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(post("/v2/retest", json{{"id", "R|Dallas|ss"}}), json::object());
  // Measured around the whole request on a clock that cannot be set back, so a shorter time means
  // that the answer came before the end.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(seen([](auto& w) { return w.retests; }), std::vector<std::string>{"R|Dallas|ss"});
}

// A switch from a live connection is handed to the connect, which keeps the
// system proxy where it is: nothing takes the connection down first.
TEST_F(ActionsTest, ConnectFromALiveConnectionHandsItOverAndStartsTheFlow) {
  auto oldRoute = makeRoute("R", "Dallas", "ss", "working");
  // An untested route of another protocol: a route the user names is used without an earlier good
  // test.
  auto wanted = makeRoute("R", "Zurich", "vmess", "untested");
  {
    std::lock_guard lock(mu);
    routeList = {oldRoute, wanted};
  }
  connectTo(oldRoute);
  json sel = {{"t", "route"}, {"id", "R|Zurich|vmess"}};
  EXPECT_EQ(post("/v2/connect", json{{"sel", sel}}), json::object());
  // The answer comes when the connect has been started, so its end is polled for.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return activeRoute == wanted && connState == "connected";
  }));
  EXPECT_EQ(seen([](auto& w) { return w.disconnects; }), std::vector<bool>{})
      << "the switch put the user's own settings back before the new route";
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(selection, sel);
  }

  // A selection that is not an object means {"t":"auto"}.
  fakes.settle();
  // "Zurich" is a string, not a selection object. It is not looked up as a name; the connect goes
  // ahead with the automatic choice.
  EXPECT_EQ(post("/v2/connect", json{{"sel", "Zurich"}}), json::object());
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return selection == json{{"t", "auto"}} && connState == "connected";
  }));
}

// A press during a search (here the one after a sign-in) is never dropped:
// the search shows as connecting and its results are used as soon as it ends.
TEST_F(ActionsTest, ConnectDuringASearchWaitsForItsResults) {
  auto us = makeRoute("R", "Dallas", "ss", "working");
  auto ch = makeRoute("R", "Zurich", "ss", "working");
  auto gate = std::make_shared<Gate>();
  {
    std::lock_guard guard(fakes.world().lock);
    // The Swiss route is listed first, so connecting to the American one proves that the waiting
    // selection was applied and not just the first result taken.
    fakes.world().found = {ch, us};
    fakes.world().searchGate = gate;
  }
  go(backgroundSearch);
  // The press must come while the search is running, which is certain once it waits at the gate.
  ASSERT_TRUE(gate->someoneWaiting());
  EXPECT_EQ(post("/v2/state")["conn"], "off");  // a refresh, as yet

  const json sel = {{"t", "loc"}, {"id", "US"}};
  EXPECT_EQ(post("/v2/connect", json{{"sel", sel}}), json::object());
  // The press alone turns "off" into "ing", though the search is the same one and no route has
  // been tried yet.
  EXPECT_EQ(post("/v2/state")["conn"], "ing");
  EXPECT_TRUE(seen([](auto& w) { return w.connected.empty(); }));

  gate->open();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return activeRoute == us && connState == "connected";
  }));
  // Exactly one connect: the waiting press is carried out once, with no extra attempt by the
  // search itself.
  EXPECT_EQ(seen([](auto& w) { return w.connected; }), std::vector<std::string>{routeID(*us)});
  std::lock_guard lock(mu);
  EXPECT_EQ(selection, sel);
}

// One press waits at a time. Each round holds a search open, presses connect for the US and then
// either disconnects or presses again for CH; what came last must decide what happens when the
// search ends.
TEST_F(ActionsTest, ADisconnectOrAnotherPressReplacesTheWaitingConnect) {
  auto us = makeRoute("R", "Dallas", "ss", "working");
  auto ch = makeRoute("R", "Zurich", "ss", "working");
  for (bool disconnectInBetween : {true, false}) {
    SCOPED_TRACE(disconnectInBetween ? "disconnect" : "second press");
    // Work left from the round before must be over before the lists are cleared, or it could still
    // add to them.
    fakes.settle();
    auto gate = std::make_shared<Gate>();
    {
      std::lock_guard guard(fakes.world().lock);
      fakes.world().found = {us, ch};
      fakes.world().searchGate = gate;
      fakes.world().connected.clear();
    }
    {
      std::lock_guard lock(mu);
      // Routes from an earlier round would let the press connect at once, without waiting for the
      // search.
      routeList.clear();
    }
    go(backgroundSearch);
    ASSERT_TRUE(gate->someoneWaiting());
    post("/v2/connect", json{{"sel", {{"t", "loc"}, {"id", "US"}}}});
    if (disconnectInBetween) post("/v2/disconnect");
    else post("/v2/connect", json{{"sel", {{"t", "loc"}, {"id", "CH"}}}});
    gate->open();
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return connState != "searching";
    }));
    // Waiting for the search to end is not enough, as a connect could still follow it. The list is
    // read when nothing is running any more.
    fakes.settle();
    auto connected = seen([](auto& w) { return w.connected; });
    if (disconnectInBetween) {
      EXPECT_TRUE(connected.empty());
    } else {
      // The US press must leave no trace: one entry, for CH.
      EXPECT_EQ(connected, std::vector<std::string>{routeID(*ch)});
    }
    // Leaves no connection for the next round. It is called directly, and false keeps it from
    // logging.
    flowDependencies().disconnect(false);
  }
}

// Switching while a connect is under way: the attempt stops, its route is
// not marked failed, and no failure or "Disconnected." line appears.
TEST_F(ActionsTest, SwitchingWhileConnectingCancelsTheAttemptWithoutAFailure) {
  auto first = makeRoute("R", "Dallas", "ss", "untested");
  auto second = makeRoute("R", "Zurich", "ss", "untested");
  auto gate = std::make_shared<Gate>();
  {
    std::lock_guard lock(mu);
    routeList = {first, second};
  }
  {
    std::lock_guard guard(fakes.world().lock);
    // Stops the first attempt in the middle of its connect, before any route is up.
    fakes.world().connectGate = gate;
  }
  post("/v2/connect", json{{"sel", {{"t", "route"}, {"id", routeID(*first)}}}});
  ASSERT_TRUE(gate->someoneWaiting());
  {
    std::lock_guard guard(fakes.world().lock);
    // From here on a connect passes freely. The first attempt still waits at the gate it already
    // reached, which the local pointer keeps alive.
    fakes.world().connectGate.reset();
  }
  post("/v2/connect", json{{"sel", {{"t", "route"}, {"id", routeID(*second)}}}});
  // Opened after the second press, so the first attempt comes back to find itself cancelled.
  gate->open();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return activeRoute == second && connState == "connected";
  }));
  // The first attempt may end after the second has connected, so the state is checked again when
  // both are over.
  fakes.settle();
  std::lock_guard lock(mu);
  EXPECT_EQ(activeRoute, second);
  // "failed" would tell the user that the route is bad, when it was merely given up.
  EXPECT_NE(first->Result, "failed");
  EXPECT_EQ(failRoute, "");
  EXPECT_EQ(failMessage, "");
  for (const std::string& line : logLines) {
    EXPECT_EQ(line.find("Disconnected."), std::string::npos) << line;
    EXPECT_EQ(line.find("did not work"), std::string::npos) << line;
  }
}

// Presses of connect in a row (a double click, an impatient user, a stuck
// key) while the connect for that selection is under way or being checked:
// they join it, so the route is brought up and checked once and nothing is
// taken down, failed or restarted.
TEST_F(ActionsTest, PressesInARowJoinTheConnectForTheirSelection) {
  auto route = makeRoute("R", "Dallas", "ss", "working");
  {
    std::lock_guard lock(mu);
    routeList = {route};
  }
  // Two gates, one for each stage in which presses must join: bringing the route up and checking
  // it.
  auto connecting = std::make_shared<Gate>();
  auto checking = std::make_shared<Gate>();
  {
    std::lock_guard guard(fakes.world().lock);
    fakes.world().connectGate = connecting;
    fakes.world().verifyGate = checking;
  }
  const json press = json{{"sel", {{"t", "route"}, {"id", routeID(*route)}}}};
  auto pressMany = [&] {
    // Each press gets the ordinary empty answer, so the page cannot tell a joined press from the
    // one that began the connect.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(post("/v2/connect", press), json::object());
  };
  post("/v2/connect", press);
  ASSERT_TRUE(connecting->someoneWaiting());
  pressMany();
  connecting->open();
  ASSERT_TRUE(checking->someoneWaiting());
  // The route is up by now but not yet confirmed; a press here must not begin a second check.
  pressMany();
  checking->open();
  fakes.settle();

  // 41 presses in all (1, then 20 in each stage) give one connect and one check.
  EXPECT_EQ(seen([](auto& w) { return w.connected; }), std::vector<std::string>{routeID(*route)});
  EXPECT_EQ(seen([](auto& w) { return w.verifies; }), 1);
  EXPECT_EQ(seen([](auto& w) { return w.disconnects; }), std::vector<bool>{});
  std::lock_guard lock(mu);
  EXPECT_EQ(connState, "connected");
  EXPECT_EQ(activeRoute, route);
  EXPECT_EQ(route->Result, "working");
  EXPECT_EQ(failMessage, "");
  for (const std::string& line : logLines) EXPECT_EQ(line.find("did not work"), std::string::npos) << line;
}

// Another selection that lands on the same route while the first attempt is
// still checking it: the first attempt, cancelled, leaves alone the
// connection the second one brought up, though it is on its own route.
TEST_F(ActionsTest, ACancelledAttemptLeavesTheNextAttemptsConnectionOnTheSameRoute) {
  auto route = makeRoute("R", "Dallas", "ss", "working");
  {
    std::lock_guard lock(mu);
    routeList = {route};
  }
  // A gate for each attempt, so that the test decides which check ends first.
  auto firstCheck = std::make_shared<Gate>();
  auto secondCheck = std::make_shared<Gate>();
  {
    std::lock_guard guard(fakes.world().lock);
    fakes.world().verifyGate = firstCheck;
  }
  // The automatic choice can land on the one route in the list. The next press names that route,
  // so it is a different selection and replaces this attempt instead of joining it.
  post("/v2/connect", json{{"sel", {{"t", "auto"}}}});
  ASSERT_TRUE(firstCheck->someoneWaiting());
  {
    std::lock_guard guard(fakes.world().lock);
    // Changed when the first attempt already waits at its own gate, so the second one stops at
    // this one.
    fakes.world().verifyGate = secondCheck;
  }
  post("/v2/connect", json{{"sel", {{"t", "route"}, {"id", routeID(*route)}}}});
  ASSERT_TRUE(secondCheck->someoneWaiting());
  // The cancelled attempt ends while the second is still checking. This is the moment when, seeing
  // its own route active, it could take the connection for its own and bring it down.
  firstCheck->open();
  // Gives the first attempt time to do its clearing up before the second may finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  secondCheck->open();
  fakes.settle();

  // One disconnect here would have cut the second attempt's connection.
  EXPECT_EQ(seen([](auto& w) { return w.disconnects; }), std::vector<bool>{});
  std::lock_guard lock(mu);
  EXPECT_EQ(connState, "connected");
  EXPECT_EQ(activeRoute, route);
  EXPECT_EQ(failMessage, "");
}

TEST_F(ActionsTest, DisconnectClearsTheFailureAndLogs) {
  auto route = makeRoute("R", "Dallas", "ss", "working");
  connectTo(route);
  {
    std::lock_guard lock(mu);
    // The failure belongs to another route than the active one, so it must go whatever route is
    // disconnected.
    failRoute = "R|Zurich|ss";
    failMessage = "Couldn't connect";
  }
  EXPECT_EQ(post("/v2/disconnect"), json::object());
  // Read without polling: the disconnect is done by the time the answer arrives. True asks for a
  // log line, as the user pressed the button.
  EXPECT_EQ(seen([](auto& w) { return w.disconnects; }), std::vector<bool>{true});
  json doc = post("/v2/state");
  EXPECT_FALSE(doc.contains("fail"));
  EXPECT_FALSE(doc.contains("active"));
  EXPECT_EQ(doc["conn"], "off");
}

// Restart to update: refused without a waiting build. When the install does
// not happen (these tests do not run from an app bundle, so it never does)
// the connection comes back here with the user's selection, and no note is
// left that would make a later start connect.
TEST_F(ActionsTest, RestartToUpdateWithoutAnInstallConnectsAgainAsBefore) {
  EXPECT_EQ(post("/v2/restartToUpdate"), (json{{"error", "No update is waiting"}}));
  // The refusal comes before anything is touched, so a live connection would survive it.
  EXPECT_EQ(seen([](auto& w) { return w.disconnects; }), std::vector<bool>{});

  auto dallas = makeRoute("R", "Dallas", "ss", "working");
  auto zurich = makeRoute("R", "Zurich", "vmess", "working");
  const json sel = {{"t", "route"}, {"id", "R|Zurich|vmess"}};
  {
    std::lock_guard lock(mu);
    routeList = {dallas, zurich};
    selection = sel;
    // A path is all the action needs to go ahead. No archive is written there.
    pendingUpdate = dataPath("update.zip");
  }
  connectTo(zurich);
  EXPECT_EQ(post("/v2/restartToUpdate"), json::object());
  // Zurich comes second in the list, so the selection was followed. connectTo leaves no entry, so
  // this one is the connect made after the install did not happen.
  EXPECT_TRUE(eventually([&] {
    return seen([](auto& w) { return w.connected; }) == std::vector<std::string>{"R|Zurich|vmess"};
  }));
  fakes.settle();
  // The tunnel was taken down once, for the restart, and the way back needed no second disconnect.
  EXPECT_EQ(seen([](auto& w) { return w.disconnects; }), std::vector<bool>{true});
  EXPECT_EQ(connStateNow(), "connected");
  // The note must go, or a later start would connect though nobody asked for it.
  EXPECT_FALSE(readFile(dataPath("resume-connection.json")).has_value());
}

// The start a restart for an update makes: it connects to the selection the
// old build was connected with, even with auto-connect off, and only once.
TEST_F(ActionsTest, AStartAfterARestartForAnUpdateConnectsToTheSameSelectionOnce) {
  // With auto-connect off, the note below is the one reason left for this start to connect.
  ASSERT_TRUE(writeFileAtomic(dataPath("autoconnect.txt"), "0"));
  ASSERT_TRUE(writeFileAtomic(dataPath("resume-connection.json"),
                              R"({"t":"route","id":"R|Zurich|vmess","extra":1})"));
  signIn();
  {
    std::lock_guard lock(mu);
    // Dallas comes first, so a start that ignored the note and chose by itself would be likely to
    // show.
    routeList = {makeRoute("R", "Dallas", "ss", "working"),
                 makeRoute("R", "Zurich", "vmess", "working")};
  }
  startSignedIn();
  EXPECT_TRUE(eventually([&] {
    return seen([](auto& w) { return w.connected; }) == std::vector<std::string>{"R|Zurich|vmess"};
  }));
  fakes.settle();
  {
    std::lock_guard lock(mu);
    // The note's "extra" member is gone: the kind and the id are taken from the file, not the
    // whole object.
    EXPECT_EQ(selection, (json{{"t", "route"}, {"id", "R|Zurich|vmess"}}));
  }
  // Removing the note is what makes it count once; the next start finds none.
  EXPECT_FALSE(readFile(dataPath("resume-connection.json")).has_value());
}

TEST_F(ActionsTest, LogoutForgetsTheSignInAndKeepsTheRest) {
  signIn();
  ASSERT_TRUE(readFile(dataPath("account.json")).has_value());
  // Settings belong to this computer and not to the account, so this file and the next must
  // outlive the sign-out.
  ASSERT_TRUE(writeFileAtomic(dataPath("autoconnect.txt"), "0"));
  ASSERT_TRUE(writeFileAtomic(dataPath("country.txt"), "USA"));
  auto route = makeRoute("R", "Dallas", "ss", "working");
  const json sel = {{"t", "loc"}, {"id", "US"}};
  const auto since = std::chrono::system_clock::now();
  {
    std::lock_guard lock(mu);
    routeList = {route};
    dailyUsage = json::array({json{{"day", 1}}});
    failRoute = "R|Zurich|ss";
    failMessage = "Couldn't connect";
    selection = sel;
    connectedSince = since;
    logLines = {"12:00:00  earlier"};
  }
  connectTo(route);

  EXPECT_EQ(post("/v2/logout"), json::object());
  // False: the tunnel comes down without a line of its own, and "Logged out." is the one line
  // added.
  EXPECT_EQ(seen([](auto& w) { return w.disconnects; }), std::vector<bool>{false});
  EXPECT_FALSE(readFile(dataPath("account.json")).has_value());
  EXPECT_EQ(readFile(dataPath("autoconnect.txt")), "0");
  EXPECT_EQ(readFile(dataPath("country.txt")), "USA");
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(accountDoc.has_value());
    EXPECT_TRUE(routeList.empty());
    EXPECT_FALSE(dailyUsage.has_value());
    EXPECT_EQ(failRoute, "");
    EXPECT_EQ(failMessage, "");
    // The selection was made under the account that signed out.
    EXPECT_EQ(selection, json({{"t", "auto"}}));
    EXPECT_EQ(connectedSince, since);
    ASSERT_EQ(logLines.size(), 2u);
    // New lines go to the front. The first 10 characters are the time and two spaces, as in
    // "12:00:00  ", and are cut off because the time varies.
    EXPECT_EQ(logLines[0].substr(10), "Logged out.");
    EXPECT_EQ(logLines[1], "12:00:00  earlier");
  }
  json doc = post("/v2/state");
  EXPECT_EQ(doc["loggedIn"], false);
  EXPECT_FALSE(doc.contains("active"));
  EXPECT_FALSE(doc.contains("user"));
  EXPECT_EQ(doc["routes"], json::array());
  EXPECT_EQ(doc["sel"], json({{"t", "auto"}}));
  EXPECT_FALSE(doc.contains("loginError")) << "the user asked to sign out";
}

// Every way a sign-in ends goes through one ending: the tunnel comes down
// while the sign-in still exists, what belonged to the account goes with
// it, and only a refusal by the service leaves a reason for the sign-in
// screens, until the next sign-in.
TEST_F(ActionsTest, EveryWayASignInEndsTakesTheTunnelDownFirst) {
  // The ending is a global that other tests share, so the value found here is kept and put back at
  // the end.
  const auto savedEnding = signInEnding();
  signInEnding() = endRefusedSignIn;  // as the agent has it
  const auto realDisconnect = flowDependencies().disconnect;
  std::vector<bool> signedInAtDisconnect;
  // Wraps the fake: it notes whether the sign-in still exists and then passes the call on. The
  // inner block gives mu back before the real step runs.
  flowDependencies().disconnect = [&](bool logIt) {
    {
      std::lock_guard lock(mu);
      signedInAtDisconnect.push_back(accountDoc.has_value());
    }
    realDisconnect(logIt);
  };
  // A refusal is a loss (traffic stays blocked when the user wants that);
  // it too comes while the sign-in still exists.
  const auto realLose = flowDependencies().lose;
  flowDependencies().lose = [&] {
    {
      std::lock_guard lock(mu);
      signedInAtDisconnect.push_back(accountDoc.has_value());
    }
    realLose();
  };
  const std::string expired = "Your sign-in has expired. Please sign in again.";
  const std::string disabled = "This account has been disabled. Write to support@quorrel.test for help.";
  struct Case {
    const char* name;
    std::function<void()> end;
    std::string line;
    std::string reason;  // "" when the sign-in screens show none
  };
  // A sign-out leaves a log line and no reason. A refusal leaves the same sentence in both places:
  // the service's own text behind a fixed beginning, or the general one when its answer holds no
  // error.
  const Case cases[] = {
      {"sign-out on the main page", [&] { EXPECT_EQ(post("/v2/logout"), json::object()); },
       "Logged out.", ""},
      {"sign-out on the old page", [&] { EXPECT_EQ(post("/logout"), json::object()); },
       "Logged out.", ""},
      {"refused by the service", [] { signInRevoked("t", json::object()); }, expired, expired},
      {"refused by the service, saying why",
       [&] { signInRevoked("t", json{{"error", disabled}}); },
       "The service ended your sign-in: " + disabled, "The service ended your sign-in: " + disabled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signIn();
    auto route = makeRoute("R", "Dallas", "ss", "working");
    connectTo(route);
    {
      std::lock_guard lock(mu);
      routeList = {route};
      dailyUsage = json::array();
      selection = json{{"t", "loc"}, {"id", "US"}};
    }
    // Starts the list again, so that it holds this ending alone.
    signedInAtDisconnect.clear();
    c.end();
    // One entry, and it is true: the tunnel came down once, by either way, and the account was
    // still there when it did.
    EXPECT_EQ(signedInAtDisconnect, std::vector<bool>{true});
    EXPECT_EQ(connStateNow(), "idle");
    json doc = post("/v2/state");
    EXPECT_EQ(doc["loggedIn"], false);
    EXPECT_EQ(doc["sel"], json({{"t", "auto"}}));
    EXPECT_EQ(doc["routes"], json::array());
    ASSERT_FALSE(doc["log"].empty());
    // The newest line is first; its 10 characters of time are skipped.
    EXPECT_EQ(doc["log"][0].get<std::string>().substr(10), c.line);
    if (!c.reason.empty()) {
      EXPECT_EQ(doc["loginError"], c.reason);
    } else {
      EXPECT_FALSE(doc.contains("loginError"));
    }
    std::lock_guard lock(mu);
    EXPECT_FALSE(dailyUsage.has_value());
  }
  // A refusal of a sign-in that is no longer the current one changes nothing.
  signIn();
  connectTo(makeRoute("R", "Dallas", "ss", "working"));
  signedInAtDisconnect.clear();
  // The token differs from the current "t". A late refusal of an old request must not end a newer
  // sign-in, so neither the tunnel nor the account is touched.
  signInRevoked("an older token", std::nullopt);
  EXPECT_TRUE(signedInAtDisconnect.empty());
  EXPECT_EQ(connStateNow(), "connected");
  EXPECT_EQ(post("/v2/state")["loggedIn"], true);
  // The next sign-in no longer shows why the last one ended.
  signInRevoked("t", std::nullopt);
  ASSERT_EQ(post("/v2/state")["loginError"], expired);
  // An empty result means stored; a value would be the failure text.
  ASSERT_FALSE(storeSignIn(json{{"token", "t2"}, {"account", {{"username", "demo"}}}}).has_value());
  EXPECT_FALSE(post("/v2/state").contains("loginError"));

  flowDependencies().disconnect = realDisconnect;
  signInEnding() = savedEnding;
}

// A folder standing where a file must be written makes every write fail,
// for root as for anyone: the answers must say so, never report success.
TEST_F(ActionsTest, SavesThatFailAreReportedAsFailures) {
  auto blockWith = [](const std::string& name) {
    ::unlink(dataPath(name).c_str());
    ASSERT_EQ(::mkdir(dataPath(name).c_str(), 0700), 0);
    // With a file in it the folder cannot be removed by a plain remove or rmdir either, so an
    // action cannot clear the way for its write.
    ASSERT_TRUE(writeFileAtomic(dataPath(name) + "/keep", "x"));
  };
  blockWith("autoconnect.txt");
  json answer = post("/v2/setting", json{{"k", "autoconnect"}, {"v", false}});
  EXPECT_TRUE(answer.contains("error")) << answer;

  blockWith("account.json");
  setApiAnswer(200, json{{"token", "tok"}, {"account", {{"username", "sub-user"}}}});
  // 32 times "a" counts as hex digits, so the link is accepted and the API says yes. What fails is
  // the save.
  answer = post("/v2/loginSub", json{{"link", std::string(32, 'a')}});
  EXPECT_EQ(answer, (json{{"error", signInNotSaved}}));
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(accountDoc.has_value());  // not signed in for this run only
  }

  {
    std::lock_guard lock(mu);
    // Set in memory by hand, because signIn() would also save, and the folder now stands in the
    // way of account.json.
    accountDoc = json{{"token", "t"}, {"account", {{"username", "demo"}}}, {"config", nullptr}};
  }
  answer = post("/v2/logout");
  // The folder is still there, so the saved sign-in cannot be removed and the answer must say so.
  EXPECT_EQ(answer, (json{{"error", signOutNotSaved}}));
  std::lock_guard lock(mu);
  // The failed removal does not keep the user signed in: the account is gone from memory all the
  // same.
  EXPECT_FALSE(accountDoc.has_value());
}

TEST_F(ActionsTest, ASelectionKeepsOnlyItsKindAndId) {
  // Arrays nested 40 deep, as a member that must not get into the stored selection.
  json nested = json::array();
  for (int i = 0; i < 40; ++i) nested = json::array({nested});
  json sel = {{"t", "loc"}, {"id", "US"}, {"extra", nested}, {"more", {{"a", 1}}}};
  EXPECT_EQ(post("/v2/connect", json{{"sel", sel}}), json::object());
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return selection == json{{"t", "loc"}, {"id", "US"}};
  }));
  // Wrong types are dropped, not stored.
  fakes.settle();
  // The selection is an object, so it is not replaced by {"t":"auto"}. Its kind is a number and
  // its id an array, so both are dropped and an empty object is left.
  EXPECT_EQ(post("/v2/connect", json{{"sel", {{"t", 5}, {"id", {1, 2}}}}}), json::object());
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return selection == json::object();
  }));
}

}  // namespace
}  // namespace quorrel
