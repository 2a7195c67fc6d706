// The notification watch against the shared state as the flows leave it,
// told through the real notifier: gdbus, a private session bus and a
// recording notification service. Without a server list an exit's country
// reads as its name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "core/state.h"
#include "directory/account.h"
#include "platform/notify.h"
#include "support/notification_bus.h"
#include "support/temp_dir.h"
#include "support/timings_override.h"
#include "support/tool_record.h"
#include "support/waiting.h"
#include "v2/actions.h"
#include "v2/notifications.h"
#include "v2/state_doc.h"

namespace quorrel {
namespace {

using namespace std::chrono_literals;
using test::eventually;

RouteRef route(const std::string& relay, const std::string& exit) {
  auto r = std::make_shared<Route>();
  r->Via = relay;
  r->ViaHost = relay + ".relay.test";
  r->Exit = exit;
  r->Method = "vless";
  return r;
}

double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

json account(double expires, double used, double quota) {
  return json{{"token", "t"},
              {"account", {{"username", "demo"}, {"expires", expires}, {"used_bytes", used},
                           {"quota_bytes", quota}}}};
}

class NotificationsTest : public ::testing::Test {
 protected:
  // The watch starts only once a test has set what it needs (the gap, the
  // tool): the bus and its address exist before the watch's first gdbus.
  void startWatch() {
    watch_ = std::thread([] { runNotifications(); });
  }
  void TearDown() override {
    if (watch_.joinable()) {
      stopNotifications();
      watch_.join();
    }
  }

  static void change(const std::function<void()>& step) {
    std::lock_guard lock(mu);
    step();
  }
  // Returns once the watch has looked at the state as it is now.
  static void looked() {
    const uint64_t before = notificationRounds();
    ASSERT_TRUE(eventually([&] {
      mu.nudge();
      return notificationRounds() >= before + 2;
    }));
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const json& shown : bus_.shown()) out.push_back(str(shown, "title"));
    return out;
  }
  bool shownCount(size_t count, std::chrono::milliseconds limit = 5s) const {
    return eventually([&] { return bus_.shown().size() >= count; }, limit) &&
           bus_.shown().size() == count;
  }

  test::TempHome home_;
  test::TimingsOverride timings_;
  test::NotificationBus bus_;
  std::thread watch_;
};

// Every kind, from the change of the shared state that the flows make to
// its text at the notification service, each within 2 s.
TEST_F(NotificationsTest, EachKindReachesTheServiceWithItsText) {
  ASSERT_TRUE(bus_.ready());
  const RouteRef germany = route("r1", "Germany");
  const RouteRef france = route("r2", "France");
  startWatch();
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string title;
    std::string body;
  };
  const std::vector<Step> steps = {
      {"connected (nothing to tell)",
       [&] {
         connState = "connected";
         activeRoute = germany;
       },
       "", ""},
      {"lost with traffic held",
       [&] {
         connState = "idle";
         activeRoute.reset();
         failMessage = "Connection lost";
         trafficBlocked = true;
       },
       "Traffic blocked", "Connection lost. Traffic is blocked until you connect again."},
      {"connected again",
       [&] {
         trafficBlocked = false;
         clearFailureLocked();
         connState = "connected";
         activeRoute = germany;
       },
       "Connection restored", "Connected again through Germany."},
      {"the health watch's move to another country",
       [&] {
         reconnecting = false;
         activeRoute = france;
         lastMove = json{{"msg", "Germany stopped answering; now using France (France)."}, {"at", 1000}};
       },
       "Moved to France", "Germany stopped answering; now using France (France)."},
      {"sign-in ended by the service",
       [&] {
         accountDoc.reset();
         signOutReason = signInExpired;
       },
       "Signed out", signInExpired},
      {"plan near its end and its data",
       [&] { accountDoc = account(wallNow() + 2.5 * 86400, 95, 100); },
       "Your plan ends soon", "Your Quorrel plan ends in 3 days. You have used 95 % of your plan's data."},
      {"an update downloaded", [&] { pendingUpdate = dataDir + "/update-9.zip"; }, "Update ready",
       "A new version of Quorrel is ready. Open Quorrel and choose Restart to update."},
  };
  size_t expected = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.title.empty()) {
      change(step.change);
      looked();
      continue;
    }
    // The move arrives after the watch saw the trouble, as the health
    // watch's failover shows it.
    if (std::string(step.what).find("move") != std::string::npos) {
      change([] { reconnecting = true; });
      looked();
    }
    const auto start = std::chrono::steady_clock::now();
    change(step.change);
    ASSERT_TRUE(eventually([&] { return bus_.shown().size() > expected; }, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ++expected;
    const json shown = bus_.shown().back();
    EXPECT_EQ(shown["title"], step.title);
    EXPECT_EQ(shown["body"], step.body);
  }
  // Polls and other changes of the state tell nothing again.
  change([] { refreshing = true; });
  looked();
  EXPECT_EQ(bus_.shown().size(), expected);
}

// A move the health watch made within the same country is the connection
// back, not a move the user must learn of.
TEST_F(NotificationsTest, AMoveWithinTheCountryIsTheConnectionRestored) {
  ASSERT_TRUE(bus_.ready());
  startWatch();
  change([] {
    connState = "connected";
    activeRoute = route("r1", "France");
  });
  looked();
  change([] { reconnecting = true; });
  looked();
  change([] {
    reconnecting = false;
    activeRoute = route("r2", "France");
    lastMove = json{{"msg", "r1 stopped answering; now using r2 (France)"}, {"at", 5}};
  });
  ASSERT_TRUE(shownCount(1));
  EXPECT_EQ(bus_.shown()[0]["title"], "Connection restored");
  EXPECT_EQ(bus_.shown()[0]["body"], "r1 stopped answering; now using r2 (France).");
}

// The plan's warnings: each once per plan period however often the account
// is read again, the data one again in a new period.
TEST_F(NotificationsTest, PlanWarningsComeOncePerPeriod) {
  ASSERT_TRUE(bus_.ready());
  timings_->notificationGap = 50ms;
  startWatch();
  const double period = wallNow() + 20 * 86400;
  change([&] { accountDoc = account(period, 50, 100); });
  looked();
  change([&] { accountDoc = account(period, 91, 100); });
  ASSERT_TRUE(shownCount(1));
  EXPECT_EQ(bus_.shown()[0]["title"], "Your data is running out");
  EXPECT_EQ(bus_.shown()[0]["body"], "You have used 91 % of your plan's data.");
  for (double used : {93.0, 99.0, 100.0}) {
    change([&] { accountDoc = account(period, used, 100); });
    looked();
  }
  // A new period, ending within three days, starts with its allowance
  // unused: its end is told, then its data in turn.
  const double next = wallNow() + 2 * 86400;
  change([&] { accountDoc = account(next, 1, 100); });
  ASSERT_TRUE(shownCount(2));
  EXPECT_EQ(bus_.shown()[1]["title"], "Your plan ends soon");
  EXPECT_EQ(bus_.shown()[1]["body"], "Your Quorrel plan ends in 2 days.");
  change([&] { accountDoc = account(next, 90, 100); });
  ASSERT_TRUE(shownCount(3));
  EXPECT_EQ(bus_.shown()[2]["body"], "You have used 90 % of your plan's data.");
  change([&] { accountDoc = account(next, 95, 100); });
  looked();
  change([] { pendingUpdate = "/update.zip"; });
  ASSERT_TRUE(shownCount(4));
  EXPECT_EQ(titles(), (std::vector<std::string>{"Your data is running out", "Your plan ends soon",
                                                "Your data is running out", "Update ready"}));
}

// At most one of a kind per gap: a later one waits for the gap's end,
// while another kind goes at once.
TEST_F(NotificationsTest, OneOfAKindPerGap) {
  ASSERT_TRUE(bus_.ready());
  timings_->notificationGap = 1500ms;
  startWatch();
  change([] { pendingUpdate = "/update-8.zip"; });
  ASSERT_TRUE(shownCount(1));
  change([] { pendingUpdate = "/update-9.zip"; });
  looked();
  change([] { pendingUpdate = "/update-10.zip"; });
  looked();
  change([] { signOutReason = signInExpired; });
  ASSERT_TRUE(shownCount(2));
  ASSERT_TRUE(shownCount(3, 5s));
  const auto shown = bus_.shown();
  EXPECT_EQ(titles(), (std::vector<std::string>{"Update ready", "Signed out", "Update ready"}));
  EXPECT_LT(num(shown[1], "at") - num(shown[0], "at"), 1.0);
  EXPECT_GE(num(shown[2], "at") - num(shown[0], "at"), 1.45);
}

// A loss and its restoring that both fall within the gap of their kinds
// cancel out: the user is never told "lost" late, while connected.
TEST_F(NotificationsTest, ALossAndItsRestoringHeldByTheGapCancelOut) {
  ASSERT_TRUE(bus_.ready());
  timings_->notificationGap = 1s;
  const RouteRef germany = route("r1", "Germany");
  startWatch();
  const auto connect = [&] {
    clearFailureLocked();
    connState = "connected";
    activeRoute = germany;
  };
  const auto lose = [] {
    connState = "idle";
    activeRoute.reset();
    failMessage = "Connection lost";
  };
  change(connect);
  looked();
  change(lose);
  ASSERT_TRUE(shownCount(1));
  const auto firstSent = std::chrono::steady_clock::now();
  change(connect);
  ASSERT_TRUE(shownCount(2));
  change(lose);
  looked();
  change(connect);
  looked();
  ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() > firstSent + 1200ms; }));
  change([] { pendingUpdate = "/update-9.zip"; });
  ASSERT_TRUE(shownCount(3));
  EXPECT_EQ(titles(), (std::vector<std::string>{"Connection lost", "Connection restored", "Update ready"}));
}

// The setting off: nothing is sent, whatever changes meanwhile; on again,
// the next change is told. The setting is stored and shown in "settings".
TEST_F(NotificationsTest, TheSettingOffSendsNothing) {
  ASSERT_TRUE(bus_.ready());
  timings_->notificationGap = 50ms;
  EXPECT_EQ(v2state()["settings"]["notifications"], true);
  EXPECT_EQ(settingAction(json{{"k", "notifications"}, {"v", false}}), json::object());
  EXPECT_EQ(readFile(notificationsFilePath()), "0");
  struct stat file {};
  ASSERT_EQ(::stat(notificationsFilePath().c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(v2state()["settings"]["notifications"], false);
  startWatch();
  change([] { pendingUpdate = "/update-9.zip"; });
  looked();
  change([] {
    connState = "connected";
    activeRoute = route("r1", "Germany");
  });
  looked();
  change([] {
    connState = "idle";
    activeRoute.reset();
    failMessage = "Connection lost";
  });
  looked();
  EXPECT_EQ(settingAction(json{{"k", "notifications"}, {"v", true}}), json::object());
  EXPECT_EQ(v2state()["settings"]["notifications"], true);
  change([] { signOutReason = signInExpired; });
  ASSERT_TRUE(shownCount(1));
  EXPECT_EQ(titles(), std::vector<std::string>{"Signed out"});
}

// A notifier that fails: said once in the log, and the state and what
// follows go on as without notifications.
TEST_F(NotificationsTest, AFailureIsLoggedOnceAndChangesNothing) {
  ASSERT_TRUE(bus_.ready());
  timings_->notificationGap = 50ms;
  test::TempDir tool;
  const std::string record = tool / "gdbus.jsonl";
  const std::string saved = platform::gdbusPath();
  platform::gdbusPath() = std::string(QUORREL_TEST_PROGRAM_DIR) + "/recording_tool";
  ::setenv("QUORREL_TEST_RECORD", record.c_str(), 1);
  ::setenv("QUORREL_TEST_FAIL_DIRECT", "call", 1);
  startWatch();
  change([] { pendingUpdate = "/update-9.zip"; });
  looked();
  change([] { signOutReason = signInExpired; });
  looked();
  change([] { pendingUpdate = "/update-10.zip"; });
  const bool tried = eventually([&] { return test::recordedArgs(record).size() == 3; });
  looked();
  stopNotifications();
  watch_.join();
  platform::gdbusPath() = saved;
  ::unsetenv("QUORREL_TEST_RECORD");
  ::unsetenv("QUORREL_TEST_FAIL_DIRECT");
  ASSERT_TRUE(tried);
  EXPECT_EQ(test::recordedArgs(record)[0][0], "call");
  int failures = 0;
  {
    ReadingState reading;
    for (const std::string& line : logLines)
      if (line.find("Could not show a notification") != std::string::npos) ++failures;
    EXPECT_EQ(pendingUpdate, "/update-10.zip");
    EXPECT_EQ(signOutReason, signInExpired);
    EXPECT_EQ(connState, "idle");
  }
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(bus_.shown().empty());
}

}  // namespace
}  // namespace quorrel
