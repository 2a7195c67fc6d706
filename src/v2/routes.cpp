#include "v2/routes.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "connection/traffic_block.h"
#include "core/state.h"
#include "v2/actions.h"
#include "v2/flows.h"
#include "v2/notifications.h"
#include "v2/open_at_login.h"
#include "v2/state_doc.h"

namespace quorrel {

namespace {

// Every open page polls "/v2/state", and a few hundred polls at once each
// building the same document (~0.1 ms under `mu`, then writing ~28 KB)
// would queue on `mu` and on two cores. A poll that arrives while a
// document is being built waits for the next build to start after it
// arrived and shares that build's text: every answer still shows the state
// at a moment after its request came in (a change made before a poll is
// sent is in its answer), and at most one build runs.
//
// Most polls find nothing changed: the shared state's change count, the
// autoconnect setting and the server list in use are what the document is
// made of, and while they stand still the last text is still true and is
// answered without a build.
class SharedStateText {
 public:
  struct Text {
    std::string body;
    std::string tag;  // the ETag: this text, in this run of the agent
  };

  // Blocks for at most two builds; call without `mu`.
  std::shared_ptr<const Text> get() {
    const Inputs now = inputs();
    std::unique_lock lock(m_);
    if (latest_ && latestInputs_ == now) return latest_;
    const uint64_t arrived = started_;
    while (!(latest_ && latestNumber_ > arrived)) {
      if (!building_) return build(lock, now);
      wake_.wait(lock);
    }
    return latest_;
  }

 private:
  struct Inputs {
    uint64_t changes = 0;
    bool autoconnect = false;
    bool blockOnLoss = false;
    bool notifications = true;
    // The login item is a file outside the data folder: one the user
    // removed shows as off at the next poll.
    bool openAtLogin = false;
    bool openAtLoginOffered = false;
    ExitCodeTable codes;
    bool operator==(const Inputs&) const = default;
  };
  // Read before a build: a change made meanwhile gives the next poll other
  // inputs, so it builds again.
  static Inputs inputs() {
    return {mu.changes(),  autoConnect(),        blockOnLoss(), notificationsOn(),
            openAtLogin(), openAtLoginOffered(), exitCodeTable()};
  }

  std::shared_ptr<const Text> build(std::unique_lock<std::mutex>& lock, const Inputs& from) {
    building_ = true;
    const uint64_t number = ++started_;
    lock.unlock();
    auto text = std::make_shared<const Text>(
        Text{writeDocument(v2state()), "\"" + runTag() + "-" + std::to_string(number) + "\""});
    lock.lock();
    building_ = false;
    latest_ = text;
    latestNumber_ = number;
    latestInputs_ = from;
    wake_.notify_all();
    return text;
  }

  // Tells this run's texts from an earlier run's, whose numbers started at 1
  // too: a page kept open across a restart must not be told "unchanged".
  static const std::string& runTag() {
    static const std::string tag = std::to_string(
        std::chrono::system_clock::now().time_since_epoch() / std::chrono::microseconds(1));
    return tag;
  }

  // Never held with `mu` or across the build.
  std::mutex m_;
  std::condition_variable wake_;
  bool building_ = false;
  uint64_t started_ = 0;  // builds started so far
  std::shared_ptr<const Text> latest_;
  uint64_t latestNumber_ = 0;
  Inputs latestInputs_;
};

SharedStateText& sharedStateText() {
  // Never destroyed: connection threads may still poll at exit.
  static SharedStateText* text = new SharedStateText;
  return *text;
}

}  // namespace

GuardedHandler v2post(std::function<json(const json&)> handler) {
  return {[handler = std::move(handler)](const HttpRequest& req, HttpResponse& res) {
    if (!guardAdmits(req)) {
      refuse(res);
      return;
    }
    writeJSON(res, handler(firstObject(req.body)));
  }};
}

void v2routes(PathTable& table) {
  table.add("/v2/state", [](const HttpRequest& req, HttpResponse& res) {
    res.setHeader("Cache-Control", "no-store");
    // Built under `mu`, written after it is released.
    auto text = sharedStateText().get();
    res.setHeader("ETag", text->tag);
    // The page sends the tag of the document it has: when that is still the
    // state, a few bytes say so instead of the whole document again.
    if (req.header("If-None-Match") == text->tag) {
      res.status = 304;
      return;
    }
    res.status = 200;
    res.setContent(text->body, "application/json");
  });
  table.add("/v2/login", v2post(loginAction));
  table.add("/v2/loginSub", v2post(loginSubAction));
  table.add("/v2/connect", v2post(connectAction));
  table.add("/v2/disconnect", v2post(disconnectAction));
  table.add("/v2/refresh", v2post(refreshAction));
  table.add("/v2/retest", v2post(retestAction));
  table.add("/v2/setting", v2post(settingAction));
  table.add("/v2/logout", v2post(logoutAction));
  table.add("/v2/restartToUpdate", v2post(restartToUpdateAction));
}

}  // namespace quorrel
