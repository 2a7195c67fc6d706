#include "v2/routes.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "v2/actions.h"
#include "v2/state_doc.h"

namespace quorrel {

namespace {

// Every open page polls "/v2/state", and a few hundred polls at once each
// building the same document (reading the stored list, ~0.1 ms under `mu`,
// then writing ~28 KB) would queue on `mu` and on two cores. A poll that
// arrives while a document is being built waits for the next build to
// start after it arrived and shares that build's text: every answer still
// shows the state at a moment after its request came in (a change made
// before a poll is sent is in its answer), and at most one build runs.
class SharedStateText {
 public:
  // Blocks for at most two builds; call without `mu`.
  std::shared_ptr<const std::string> get() {
    std::unique_lock lock(m_);
    const uint64_t arrived = started_;
    while (!(latest_ && latestNumber_ > arrived)) {
      if (!building_) return build(lock);
      wake_.wait(lock);
    }
    return latest_;
  }

 private:
  std::shared_ptr<const std::string> build(std::unique_lock<std::mutex>& lock) {
    building_ = true;
    const uint64_t number = ++started_;
    lock.unlock();
    auto text = std::make_shared<const std::string>(writeDocument(v2state()));
    lock.lock();
    building_ = false;
    latest_ = text;
    latestNumber_ = number;
    wake_.notify_all();
    return text;
  }

  // Never held with `mu` or across the build.
  std::mutex m_;
  std::condition_variable wake_;
  bool building_ = false;
  uint64_t started_ = 0;  // builds started so far
  std::shared_ptr<const std::string> latest_;
  uint64_t latestNumber_ = 0;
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
  table.add("/v2/state", [](const HttpRequest&, HttpResponse& res) {
    res.setHeader("Cache-Control", "no-store");
    // Built under `mu`, written after it is released.
    res.status = 200;
    res.setContent(*sharedStateText().get(), "application/json");
  });
  table.add("/v2/login", v2post(loginAction));
  table.add("/v2/loginSub", v2post(loginSubAction));
  table.add("/v2/connect", v2post(connectAction));
  table.add("/v2/disconnect", v2post(disconnectAction));
  table.add("/v2/refresh", v2post(refreshAction));
  table.add("/v2/retest", v2post(retestAction));
  table.add("/v2/setting", v2post(settingAction));
  table.add("/v2/logout", v2post(logoutAction));
}

}  // namespace quorrel
