// The legacy actions: how they read their bodies, what each starts or ends,
// and that switching off or quitting stops a connect under way.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "core/files.h"
#include "core/state.h"
#include "core/tasks.h"
#include "directory/account.h"
#include "routes/countries.h"
#include "support/temp_dir.h"
#include "v2/flows.h"
#include "v2/legacy.h"
#include "v2_fakes.h"

namespace quorrel {
namespace {

using namespace std::chrono_literals;
using test::connStateNow;
using test::eventually;
using test::Gate;
using test::makeRoute;

// Builds the request as the page would send it. The X-Quorrel header matters only for calls that
// go through the route table, where a POST without it is refused with 403; most tests call the
// handlers directly.
HttpRequest post(const std::string& body) {
  HttpRequest req;
  req.method = "POST";
  req.headers.emplace_back("X-Quorrel", "1");
  req.body = body;
  return req;
}

// Changes the route passed in and hands back the same pointer, so a caller that already holds it
// sees the new ConfirmedMs too.
RouteRef confirmed(RouteRef route) {
  route->ConfirmedMs = 120;
  return route;
}

// Two locks are in play: mu guards the program's own globals (route list, connection state, log),
// while the world's lock guards what the fakes record and what they are told to do. Handlers leave
// work running in the background, so tests wait with eventually() for something that must happen
// and call settle() before checking that something did not.
class LegacyActionsTest : public ::testing::Test {
 protected:
  test::TempHome home;
  test::FakeSteps fakes;

  // Quitting stops later connects for the whole process, as the second quit test shows. Lifting
  // that here lets the next test connect again.
  void TearDown() override { resumeConnecting(); }

  void setList(std::vector<RouteRef> routes) {
    std::lock_guard lock(mu);
    routeList = std::move(routes);
  }
  // Changes only the state word. No tunnel or search stands behind it, and activeRoute stays as it
  // was.
  void setState(const std::string& state) {
    std::lock_guard lock(mu);
    connState = state;
  }
  template <typename F>
  auto seen(F f) { return fakes.read(f); }
  // These readers return copies, so an assertion compares a snapshot while background work may
  // still be adding to the record.
  std::vector<std::string> connected() { return seen([](auto& w) { return w.connected; }); }
  std::vector<bool> disconnects() { return seen([](auto& w) { return w.disconnects; }); }
  int searches() { return seen([](auto& w) { return w.searches; }); }
  // Clears what was recorded but keeps what the fakes were told to do, such as the routes to find
  // or the connect gate. Recorded logins also stay, so the login test clears those itself.
  void forget() {
    std::lock_guard guard(fakes.world().lock);
    fakes.world().connected.clear();
    fakes.world().disconnects.clear();
    fakes.world().searches = 0;
  }
};

TEST_F(LegacyActionsTest, LoginReadsMembersInAnyCaseAndTrimsOnlyTheUsername) {
  struct Case {
    const char* name;
    std::string body;
    json answer;
    const char* username;  // nullptr: the account API is not asked
    const char* password;
  };
  const json enter = {{"error", "Please enter your username."}};
  // A member of the wrong type counts as empty. For the password that still signs in, so 7 is sent
  // on as "". For the username it gives the same error as blank text, and the account API is never
  // asked. A body that does not parse, such as the one lacking its closing brace, is treated like
  // no body.
  const Case cases[] = {
      {"page's spelling", R"({"Username":" demo\t","Password":" pw "})", json::object(), "demo",
       " pw "},
      {"lower case", R"({"username":"demo","password":"pw"})", json::object(), "demo", "pw"},
      {"upper case, no password", R"({"USERNAME":"demo"})", json::object(), "demo", ""},
      {"wrong-typed password", R"({"Username":"demo","Password":7})", json::object(), "demo", ""},
      {"spaces only", R"({"Username":"   ","Password":"pw"})", enter, nullptr, nullptr},
      {"wrong-typed username", R"({"Username":5})", enter, nullptr, nullptr},
      {"no body", "", enter, nullptr, nullptr},
      {"broken body", R"({"Username":"demo")", enter, nullptr, nullptr},
      {"body not an object", R"(["demo"])", enter, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard guard(fakes.world().lock);
      fakes.world().logins.clear();
    }
    EXPECT_EQ(legacyLogin(post(c.body)), c.answer);
    auto logins = seen([](auto& w) { return w.logins; });
    if (c.username) {
      ASSERT_EQ(logins.size(), 1u);
      EXPECT_EQ(logins[0].first, c.username);
      EXPECT_EQ(logins[0].second, c.password);
    } else {
      EXPECT_TRUE(logins.empty());
    }
    // A successful login starts a search in the background; it has to finish here or it would run
    // on into the next case.
    fakes.settle();
  }
}

TEST_F(LegacyActionsTest, LoginSearchesOnlyAfterASuccess) {
  {
    std::lock_guard guard(fakes.world().lock);
    fakes.world().loginFailure = "Wrong username or password.";
  }
  EXPECT_EQ(legacyLogin(post(R"({"Username":"demo"})")),
            (json{{"error", "Wrong username or password."}}));
  fakes.settle();
  EXPECT_EQ(searches(), 0);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(logLines.empty()) << "a failed sign-in writes no log line";
  }

  {
    std::lock_guard guard(fakes.world().lock);
    fakes.world().loginFailure.reset();
    // The route has to carry a confirmed time for the connect below to follow the search, even
    // though its status is still "untested".
    fakes.world().found = {confirmed(makeRoute("R", "Dallas", "ss", "untested"))};
  }
  EXPECT_EQ(legacyLogin(post(R"({"Username":"demo"})")), json::object());
  // The login answers before its search and connect are done, hence the wait. The search count of
  // 1 covers both sign-ins, since the failed one added none.
  ASSERT_TRUE(eventually([&] { return connected().size() == 1; }));
  EXPECT_EQ(searches(), 1);
  EXPECT_EQ(connected()[0], "R|Dallas|ss");
}

TEST_F(LegacyActionsTest, UseConnectsTheRouteAtAPlainIntegerIndex) {
  struct Case {
    const char* name;
    std::string body;
    const char* route;  // nullptr: nothing connects
  };
  // With three routes, 0 to 2 are valid. A missing or unusable index falls back to 0, while a real
  // integer outside the range connects nothing. Only plain integer notation counts: 1.0 and 1e0
  // both equal one, yet they pick E0, not E1. The largest case is 2^64 - 1, which would turn into
  // -1 in a signed 64-bit integer; it must not wrap round to a valid route.
  const Case cases[] = {
      {"missing member", "{}", "R|E0|ss"},
      {"no body", "", "R|E0|ss"},
      {"plain integer", R"({"I":1})", "R|E1|ss"},
      {"lower-case member", R"({"i":2})", "R|E2|ss"},
      {"negative", R"({"I":-1})", nullptr},
      {"equal to the count", R"({"I":3})", nullptr},
      {"far beyond any count", R"({"I":18446744073709551615})", nullptr},
      {"text", R"({"I":"1"})", "R|E0|ss"},
      {"fraction", R"({"I":1.0})", "R|E0|ss"},
      {"exponent", R"({"I":1e0})", "R|E0|ss"},
  };
  setList({makeRoute("R", "E0", "ss"), makeRoute("R", "E1", "ss"), makeRoute("R", "E2", "ss")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget();
    EXPECT_EQ(legacyUse(post(c.body)), json::object());
    if (c.route) {
      ASSERT_TRUE(eventually([&] { return !connected().empty(); }));
      EXPECT_EQ(connected(), std::vector<std::string>{c.route});
    }
    // An empty record proves nothing until the background work is done, so the cases that expect
    // no connect are checked only after this.
    fakes.settle();
    if (!c.route) {
      EXPECT_TRUE(connected().empty());
    }
  }
}

// The missing index falls back to 0, which equals the count of an empty list and is therefore out
// of range.
TEST_F(LegacyActionsTest, UseWithAnEmptyListDoesNothing) {
  EXPECT_EQ(legacyUse(post("{}")), json::object());
  fakes.settle();
  EXPECT_TRUE(connected().empty());
  EXPECT_EQ(connStateNow(), "idle");
}

TEST_F(LegacyActionsTest, PowerTogglesByState) {
  struct Case {
    const char* state;
    // One flag for each disconnect, in order. The toggle's own disconnect records true; logout,
    // quit and the removal of a late tunnel record false.
    std::vector<bool> disconnects;
    int searches;
    const char* after;
  };
  // The idle case ends at idle again because this test gives the fakes no route to find, so its
  // search leads to no connect.
  const Case cases[] = {
      {"connected", {true}, 0, "idle"},
      {"connecting", {true}, 0, "idle"},
      {"searching", {}, 0, "searching"},
      {"idle", {}, 1, "idle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    forget();
    setState(c.state);
    EXPECT_EQ(legacyPower(post("{}")), json::object());
    if (c.searches > 0) {
      ASSERT_TRUE(eventually([&] { return searches() == c.searches; }));
    }
    // The disconnect happens before the answer; nothing else follows.
    EXPECT_EQ(disconnects(), c.disconnects);
    // The searching state was set by hand and no search is running that would end it, so this case
    // skips the wait.
    if (std::string(c.state) != "searching") fakes.settle();
    EXPECT_EQ(searches(), c.searches);
    EXPECT_EQ(connStateNow(), c.after);
    EXPECT_TRUE(connected().empty());
    setState("idle");
  }
}

// "/power" while a connect is under way stops it, whoever started it: no
// tunnel may come up after the user switched off.
TEST_F(LegacyActionsTest, PowerStopsAConnectUnderWay) {
  struct Case {
    const char* name;
    std::function<void()> start;
  };
  // Three ways into the same held connect: by index, by the toggle's search, and by the newer
  // interface on a background task.
  const Case cases[] = {
      {"a route picked with /use", [] { (void)legacyUse(post(R"({"I":0})")); }},
      {"the toggle's own search and connect",
       [] { (void)legacyPower(post("{}")); }},
      {"a connect of the main page", [] { go([] { v2connect(json{{"t", "auto"}}); }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto route = confirmed(makeRoute("R", "Dallas", "ss", "working"));
    setList({route});
    auto gate = std::make_shared<Gate>();
    {
      std::lock_guard guard(fakes.world().lock);
      fakes.world().found = {route};
      fakes.world().connectGate = gate;
      // Verification would pass, so only the stop can keep this route from ending up connected.
      fakes.world().verifyPasses = true;
    }
    forget();
    c.start();
    // The toggle must arrive while the connect step itself is held. Any earlier, the state could
    // still be "searching", in which the toggle does nothing.
    ASSERT_TRUE(gate->someoneWaiting());
    ASSERT_EQ(connStateNow(), "connecting");
    EXPECT_EQ(legacyPower(post("{}")), json::object());
    EXPECT_EQ(connStateNow(), "idle");
    // The held connect now completes after the user has switched off, which is the late tunnel
    // that must be taken down.
    gate->open();
    fakes.settle();
    EXPECT_EQ(connStateNow(), "idle");
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(activeRoute, nullptr);
    }
    // The toggle's disconnect, then the one that took the late tunnel down.
    EXPECT_EQ(disconnects(), (std::vector<bool>{true, false}));
    std::lock_guard guard(fakes.world().lock);
    fakes.world().connectGate.reset();
  }
}

TEST_F(LegacyActionsTest, CountryIsStoredAsSentThenSearched) {
  struct Case {
    std::string body;
    const char* stored;
    const char* shown;
  };
  const Case cases[] = {
      {R"({"Country":"USA"})", "USA", "USA"},
      {R"({"country":" Finland\n"})", " Finland\n", "Finland"},
      {R"({"Country":""})", "", ""},
      {R"({"Country":7})", "", ""},
      {"not json", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A different country is stored first, so the cases that expect an empty file show that the
    // old value was overwritten and not merely left unset.
    ASSERT_TRUE(writeFileAtomic(countryFile(), "Germany"));
    forget();
    EXPECT_EQ(legacyCountry(post(c.body)), json::object());
    EXPECT_EQ(readFile(countryFile()), std::optional<std::string>(c.stored));
    struct stat st {};
    ASSERT_EQ(::stat(countryFile().c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(stateJSON()["country"], c.shown);
    ASSERT_TRUE(eventually([&] { return searches() == 1; }));
    fakes.settle();
  }
}

TEST_F(LegacyActionsTest, LogoutDisconnectsAndSignsOutKeepingTheV2Leftovers) {
  auto route = makeRoute("R", "Dallas", "ss", "working");
  {
    std::lock_guard lock(mu);
    accountDoc = json{{"token", "t"}, {"account", {{"username", "demo"}}}};
    routeList = {route};
    activeRoute = route;
    connState = "connected";
    failRoute = "R|Zurich|ss";
    failMessage = "Couldn't connect";
    // An empty array still counts as a value, so the check at the end can tell a cleared usage
    // from one left alone.
    dailyUsage = json::array();
  }
  // The account file has to exist beforehand, or its absence after the logout would prove nothing.
  ASSERT_TRUE(saveAccount());
  ASSERT_EQ(::access(accountFilePath().c_str(), F_OK), 0);
  EXPECT_EQ(legacyLogout(post("{}")), json::object());
  EXPECT_EQ(disconnects(), std::vector<bool>{false});
  EXPECT_EQ(::access(accountFilePath().c_str(), F_OK), -1);
  json doc = stateJSON();
  EXPECT_EQ(doc["loggedIn"], false);
  EXPECT_TRUE(doc["routes"].is_null());
  EXPECT_EQ(doc["state"], "idle");
  // The first ten characters are a prefix in front of the message. A shorter line would make
  // substr throw.
  EXPECT_EQ(doc["log"][0].get<std::string>().substr(10), "Logged out.");
  std::lock_guard lock(mu);
  EXPECT_EQ(failRoute, "R|Zurich|ss");
  EXPECT_EQ(failMessage, "Couldn't connect");
  // The daily usage belonged to the account that signed out.
  EXPECT_FALSE(dailyUsage.has_value());
}

// Records how the quit ended the agent instead of ending the test.
class QuitRecorder {
 public:
  QuitRecorder() {
    saved_ = endAgent;
    // The lambda holds its own reference to the state, so a quit that fires after the recorder is
    // gone still writes to live memory.
    endAgent = [state = state_](int status) {
      std::lock_guard guard(state->lock);
      state->statuses.push_back(status);
      state->at = std::chrono::steady_clock::now();
    };
  }
  ~QuitRecorder() { endAgent = saved_; }
  bool ended(std::chrono::milliseconds timeout = 5s) {
    return eventually([&] { return !statuses().empty(); }, timeout);
  }
  std::vector<int> statuses() {
    std::lock_guard guard(state_->lock);
    return state_->statuses;
  }
  // Meaningful only once ended() has returned true; before that it is the clock's zero point.
  std::chrono::steady_clock::time_point at() {
    std::lock_guard guard(state_->lock);
    return state_->at;
  }

 private:
  struct State {
    std::mutex lock;
    std::vector<int> statuses;
    std::chrono::steady_clock::time_point at;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::function<void(int)> saved_;
};

TEST_F(LegacyActionsTest, QuitAnswersAtOnceThenDisconnectsAndEndsWithStatusZero) {
  QuitRecorder quit;
  auto route = makeRoute("R", "Dallas", "ss", "working");
  {
    std::lock_guard lock(mu);
    activeRoute = route;
    connState = "connected";
  }
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(legacyQuit(post("{}")), json::object());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 100ms);
  EXPECT_TRUE(disconnects().empty()) << "the answer goes out before the disconnect";
  ASSERT_TRUE(quit.ended());
  EXPECT_EQ(quit.statuses(), std::vector<int>{0});
  // Measured to the moment endAgent was called, so the polling in ended() adds nothing. The lower
  // bound leaves 10 ms of slack below the delay of about 300 ms.
  auto took = quit.at() - asked;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1s);
  EXPECT_EQ(disconnects(), std::vector<bool>{false});
  EXPECT_EQ(connStateNow(), "idle");
}

TEST_F(LegacyActionsTest, QuitWaitsForAConnectUnderWayAndTakesItDown) {
  QuitRecorder quit;
  auto route = makeRoute("R", "Dallas", "ss", "working");
  setList({route});
  auto gate = std::make_shared<Gate>();
  {
    std::lock_guard guard(fakes.world().lock);
    fakes.world().connectGate = gate;
  }
  (void)legacyUse(post("{}"));
  ASSERT_TRUE(gate->someoneWaiting());
  EXPECT_EQ(legacyQuit(post("{}")), json::object());
  // The core is still starting: quitting now would leave it running.
  EXPECT_FALSE(quit.ended(600ms));
  // The 600 ms just waited are about twice the usual delay, so a quit that ignored the held
  // connect would have shown up by now.
  gate->open();
  ASSERT_TRUE(quit.ended());
  EXPECT_EQ(quit.statuses(), std::vector<int>{0});
  EXPECT_EQ(connStateNow(), "idle");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(activeRoute, nullptr);
  }
  // Nothing connects once the agent is on its way out.
  (void)legacyUse(post("{}"));
  fakes.settle();
  // The one entry is the connect that was held at the gate; the second "/use" added none.
  EXPECT_EQ(connected().size(), 1u);
}

TEST_F(LegacyActionsTest, RowsAnswerThroughTheGuard) {
  PathTable table;
  legacyRoutes(table);
  std::vector<std::string> paths;
  for (const auto& row : table.rows()) paths.push_back(row.path);
  // The comparison covers order as well as content, so adding or moving a row means changing this
  // list.
  EXPECT_EQ(paths, (std::vector<std::string>{"/state", "/login", "/power", "/country", "/use",
                                             "/logout", "/quit"}));

  // Reading the state needs neither a particular method nor the header, unlike the "/quit" request
  // below.
  for (const char* method : {"GET", "POST"}) {
    HttpRequest req;
    req.method = method;
    HttpResponse res;
    (*table.match("/state"))(req, res);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, writeDocument(stateJSON()));
    EXPECT_EQ(res.header("Content-Type"), "application/json");
  }
  HttpResponse res;
  (*table.match("/login"))(post(R"({"Username":" "})"), res);
  EXPECT_EQ(res.body, "{\"error\":\"Please enter your username.\"}\n");
  // No QuitRecorder is in place here, so a request that got past the guard would reach the real
  // endAgent.
  HttpResponse refused;
  HttpRequest noHeader;
  noHeader.method = "POST";
  (*table.match("/quit"))(noHeader, refused);
  EXPECT_EQ(refused.status, 403);
}

}  // namespace
}  // namespace quorrel
