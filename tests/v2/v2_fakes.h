#pragma once
// Fakes for the operations the v2 flows and actions call (see v2/flow_dependencies.h):
// they behave like the real ones towards the shared state and record what
// they were asked to do. Tests install them for their whole run and wait
// until every background task is over before the fakes go away.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/state.h"
#include "core/tasks.h"
#include "routes/route_names.h"
#include "support/temp_dir.h"
#include "support/waiting.h"
#include "v2/flow_dependencies.h"

namespace quorrel::test {

// Stores a server list newer than the built-in one, with these exits.
inline void storeList(const json& exits) {
  json list = {{"version", 9999999999.0}, {"exits", exits}};
  ASSERT_TRUE(writeFileAtomic(dataPath("servers.json"), writeCompact(list)));
}


// A gate a fake step can wait at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(lock_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(lock_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  bool someoneWaiting(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(lock_);
    return cv_.wait_for(lock, timeout, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

inline RouteRef makeRoute(std::string via, std::string exit, std::string method,
                          std::string result = "", bool reported = false,
                          bool reportWorks = false) {
  auto route = std::make_shared<Route>();
  route->Via = std::move(via);
  route->ViaHost = route->Via == "direct" ? "" : "127.0.2.1";
  route->Exit = std::move(exit);
  route->Method = std::move(method);
  route->Result = std::move(result);
  route->Reported = reported;
  route->ReportWorks = reportWorks;
  return route;
}

// Puts the connection into a state and sets what the page is told beyond it.
inline void setTrouble(const std::string& state, bool reconnect, bool noNetwork, bool blocked) {
  std::lock_guard lock(mu);
  connState = state;
  reconnecting = reconnect;
  offline = noNetwork;
  trafficBlocked = blocked;
}

inline std::string connStateNow() {
  std::lock_guard lock(mu);
  return connState;
}

// The recorded calls and the knobs of the fakes, shared with background tasks
// (kept alive by them through the shared pointer).
struct FakeWorld {
  std::mutex lock;
  // findRoutes
  std::vector<RouteRef> found;
  int searches = 0;
  std::vector<std::string> stateDuringSearch;
  std::shared_ptr<Gate> searchGate;  // when set, each search waits here
  // connect / disconnect
  bool connectWorks = true;
  std::vector<std::string> connected;  // route ids
  std::shared_ptr<Gate> connectGate;   // waits after "connecting", before up
  std::vector<bool> disconnects;       // logIt of each call
  int losses = 0;                      // connections lost (lose)
  // verify
  bool verifyPasses = true;
  int verifies = 0;
  std::shared_ptr<Gate> verifyGate;
  // account side
  std::vector<std::string> retests;
  std::vector<std::pair<std::string, std::string>> logins;
  std::optional<std::string> loginFailure;
  std::vector<std::pair<std::string, json>> apiCalls;
  ApiResult apiAnswer;
  int refreshAccounts = 0;
  int dailyFetches = 0;
  std::chrono::milliseconds retestTakes{0};
};

// Installs fakes over the real steps for the life of the object; on the way
// out waits until no fake is running any more, then restores the real steps.
class FakeSteps {
 public:
  FakeSteps() : world_(std::make_shared<FakeWorld>()) {
    auto w = world_;
    auto active = active_;
    auto track = [active](auto body) {
      return [active, body](auto&&... args) {
        ++*active;
        struct Done {
          std::shared_ptr<std::atomic<int>> a;
          ~Done() { --*a; }
        } done{active};
        return body(std::forward<decltype(args)>(args)...);
      };
    };
    FlowDependencies& steps = flowDependencies();
    steps.findRoutes = track([w]() {
      std::shared_ptr<Gate> gate;
      {
        std::lock_guard guard(w->lock);
        ++w->searches;
        w->stateDuringSearch.push_back(connStateNow());
        gate = w->searchGate;
      }
      if (gate) gate->pass();
      std::lock_guard guard(w->lock);
      return w->found;
    });
    steps.connect = track([w](RouteRef route) {
      {
        // Its own disconnect first, as the real one does (not recorded).
        std::lock_guard lock(mu);
        activeRoute.reset();
        connState = "connecting";
      }
      std::shared_ptr<Gate> gate;
      bool works;
      {
        std::lock_guard guard(w->lock);
        w->connected.push_back(routeID(*route));
        gate = w->connectGate;
        works = w->connectWorks;
      }
      if (gate) gate->pass();
      std::lock_guard lock(mu);
      if (!works) {
        connState = "idle";
        return;
      }
      activeRoute = route;
      connState = "connected";
      connectedSince = std::chrono::system_clock::now();
    });
    steps.disconnect = track([w](bool logIt) {
      {
        std::lock_guard guard(w->lock);
        w->disconnects.push_back(logIt);
      }
      std::lock_guard lock(mu);
      activeRoute.reset();
      if (connState == "connected" || connState == "connecting") connState = "idle";
    });
    steps.lose = track([w]() {
      {
        std::lock_guard guard(w->lock);
        ++w->losses;
      }
      std::lock_guard lock(mu);
      activeRoute.reset();
      if (connState == "connected" || connState == "connecting") connState = "idle";
    });
    steps.verify = track([w]() {
      std::shared_ptr<Gate> gate;
      {
        std::lock_guard guard(w->lock);
        ++w->verifies;
        gate = w->verifyGate;
      }
      if (gate) gate->pass();
      std::lock_guard guard(w->lock);
      return w->verifyPasses;
    });
    steps.retest = track([w](const std::string& id) {
      std::chrono::milliseconds takes;
      {
        std::lock_guard guard(w->lock);
        takes = w->retestTakes;
      }
      std::this_thread::sleep_for(takes);
      std::lock_guard guard(w->lock);
      w->retests.push_back(id);
    });
    steps.login = track([w](const std::string& u, const std::string& p) {
      std::lock_guard guard(w->lock);
      w->logins.emplace_back(u, p);
      return w->loginFailure;
    });
    steps.api = track([w](const std::string& path, const std::optional<json>& body,
                          const std::string& token) {
      std::lock_guard guard(w->lock);
      w->apiCalls.emplace_back(path, body.value_or(json()));
      return w->apiAnswer;
    });
    steps.refreshAccount = track([w]() {
      std::lock_guard guard(w->lock);
      ++w->refreshAccounts;
    });
    steps.fetchDaily = track([w]() {
      std::lock_guard guard(w->lock);
      ++w->dailyFetches;
    });
  }

  ~FakeSteps() {
    // Open every gate so nothing stays blocked, then let the tasks drain.
    {
      std::lock_guard guard(world_->lock);
      for (auto* gate : {&world_->searchGate, &world_->connectGate, &world_->verifyGate})
        if (*gate) (*gate)->open();
    }
    settle();
    flowDependencies() = realFlowDependencies();
  }

  // Waits until no fake runs and the state shows no search or connect.
  void settle() {
    eventually([&] {
      if (*active_ != 0) return false;
      std::string state = connStateNow();
      return state != "searching" && state != "connecting";
    });
    // A task may sit between two fakes; a short quiet period covers it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    eventually([&] { return *active_ == 0; });
    // Every flow task has returned, so none outlives the test.
    EXPECT_TRUE(eventually([] { return tasksRunning() == 0; }));
  }

  FakeWorld& world() { return *world_; }
  template <typename F>
  auto read(F f) {
    std::lock_guard guard(world_->lock);
    return f(*world_);
  }

 private:
  std::shared_ptr<FakeWorld> world_;
  std::shared_ptr<std::atomic<int>> active_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace quorrel::test
