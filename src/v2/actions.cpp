#include "v2/actions.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection/traffic_block.h"
#include "core/files.h"
#include "core/log.h"
#include "core/state.h"
#include "core/tasks.h"
#include "core/text.h"
#include "directory/account.h"
#include "routes/route_names.h"
#include "routes/xray.h"
#include "update/app_update.h"
#include "v2/flow_dependencies.h"
#include "v2/flows.h"
#include "v2/notifications.h"
#include "v2/open_at_login.h"
#include "v2/state_doc.h"

namespace quorrel {

namespace {

constexpr size_t refreshRetests = 12;
const char* const unreachable = "Could not reach the server. Check your internet and try again.";

// The subscription token in a pasted link: its first 32 hexadecimal digits
// in a row; "" when there are none.
std::string subscriptionToken(const std::string& link) {
  constexpr size_t tokenLength = 32;
  size_t run = 0;
  for (size_t i = 0; i < link.size(); ++i) {
    run = std::isxdigit(static_cast<unsigned char>(link[i])) ? run + 1 : 0;
    if (run == tokenLength) return link.substr(i + 1 - tokenLength, tokenLength);
  }
  return "";
}

void refreshTask() {
  bool connected;
  {
    std::lock_guard lock(mu);
    connected = connState == "connected";
  }
  if (connected) {
    std::vector<std::string> ids;
    {
      std::lock_guard lock(mu);
      for (const RouteRef& route : routeList) ids.push_back(routeID(*route));
    }
    std::sort(ids.begin(), ids.end());
    if (ids.size() > refreshRetests) ids.resize(refreshRetests);
    for (const std::string& id : ids) flowDependencies().retest(id);
  } else {
    v2search();
  }
  go([] { flowDependencies().refreshAccount(); });
  go([] { flowDependencies().fetchDaily(); });
  std::lock_guard lock(mu);
  refreshing = false;
}

}  // namespace

void afterLogin() {
  go([] { flowDependencies().fetchDaily(); });
  if (autoConnect())
    go([] { v2connect(json{{"t", "auto"}}); });
  else
    go(backgroundSearch);
}

namespace {

// The connection a restart for an update took down: the selection it was
// made for, left for the new build's start. A file rather than the
// auto-connect setting, which may be off and connects to the fastest route
// only; nor an argument, which the system's way of starting an app would
// have to carry on each platform. Read once and removed, so no later start
// connects by it.
std::string resumeFilePath() { return dataPath("resume-connection.json"); }

// The selection left by a restart for an update, and the file gone.
std::optional<json> takeResumeSelection() {
  std::optional<std::string> text = readFile(resumeFilePath());
  if (!text) return std::nullopt;
  (void)::unlink(resumeFilePath().c_str());
  const json given = parseObject(*text).value_or(json::object());
  json sel = json{{"t", "auto"}};
  if (given.contains("t") && given["t"].is_string()) {
    sel = json{{"t", given["t"]}};
    if (given.contains("id") && given["id"].is_string()) sel["id"] = given["id"];
  }
  return sel;
}

void restartToUpdate() {
  // A second press while the first is carried out changes nothing.
  static std::atomic<bool> running{false};
  if (running.exchange(true)) return;
  json sel;
  bool wasUp;
  {
    std::lock_guard lock(mu);
    wasUp = connState == "connected" || connState == "connecting";
    sel = selection;
  }
  if (wasUp && !writeFileAtomic(resumeFilePath(), sel.dump(), 0600))
    logf("Could not save the connection for the restart; connect again after the update.");
  cancelConnecting();
  flowDependencies().disconnect(true);
  // Without a connection the disconnect installed nothing.
  applyPendingUpdate();
  // Still running: the install did not happen, and the log says why. The
  // user gets back the connection they had.
  (void)::unlink(resumeFilePath().c_str());
  running = false;
  if (wasUp) v2connect(sel);
}

}  // namespace

void startSignedIn() {
  // Read once whoever is signed in: it is for this start only.
  const std::optional<json> resume = takeResumeSelection();
  {
    std::lock_guard lock(mu);
    if (!accountDoc) return;
  }
  if (!resume) {
    afterLogin();
    return;
  }
  go([] { flowDependencies().fetchDaily(); });
  go([sel = *resume] { v2connect(sel); });
}

json restartToUpdateAction(const json&) {
  {
    std::lock_guard lock(mu);
    if (pendingUpdate.empty()) return errorAnswer("No update is waiting");
  }
  if (!go(restartToUpdate)) return errorAnswer("Quorrel is too busy right now. Try again in a moment.");
  return json::object();
}

json errorAnswer(std::string text) { return json{{"error", std::move(text)}}; }

json loginAction(const json& body) {
  std::string username = trimmed(str(body, "u"));
  if (username.empty()) return errorAnswer("Enter your username");
  std::optional<std::string> failure = flowDependencies().login(username, str(body, "p"));
  if (failure) return errorAnswer(*failure);
  afterLogin();
  return json::object();
}

json loginSubAction(const json& body) {
  std::string link = str(body, "link");
  const std::string token = asciiLowered(subscriptionToken(link));
  if (token.empty()) return errorAnswer("Paste the full subscription link");

  ApiResult answer = flowDependencies().api("/api/login", json{{"sub", token}}, "");
  if (answer.status == 0) return errorAnswer(unreachable);
  const json doc = answer.doc.value_or(json::object());
  if (answer.status == 200) {
    if (auto failure = storeSignIn(doc)) return errorAnswer(*failure);
    afterLogin();
    return json::object();
  }
  if (answer.status == 401) return errorAnswer("This subscription link is not valid.");
  std::string text = str(doc, "error");
  // An empty error reads as success to the page, which would then wait for
  // a sign-in that never shows: report the status like the username sign-in.
  if (text.empty()) text = "login failed (" + std::to_string(answer.status) + ")";
  return errorAnswer(text);
}

json connectAction(const json& body) {
  const json& given = member(body, "sel");
  // The selection is stored and shown on every poll: keep only what names a
  // route, so a page cannot park an arbitrary document in the shared state.
  json sel = json{{"t", "auto"}};
  if (given.is_object()) {
    sel = json::object();
    if (given.contains("t") && given["t"].is_string()) sel["t"] = given["t"];
    if (given.contains("id") && given["id"].is_string()) sel["id"] = given["id"];
  }
  // Presses in a row while it runs (a double click, an impatient user)
  // ride on the first: nothing restarts.
  if (joinsConnect(sel)) return json::object();
  std::string state;
  {
    std::lock_guard lock(mu);
    state = connState;
  }
  if (state == "connecting") {
    // A switch while a connect runs: the attempt under way stops without
    // failing its route, and nothing says "Disconnected.".
    cancelConnecting();
    flowDependencies().disconnect(false);
  } else if (state == "connected") {
    // A switch from a live connection: the connect hands the ports over, so
    // the system proxy stays where it is throughout.
    cancelConnecting();
  }
  // A press while a search runs is recorded before the answer, so a second
  // press always replaces the first.
  if (deferConnectToSearch(sel)) return json::object();
  // A connect under way and the one replacing it may overlap (the first
  // stops at its next step); more presses only replace the one waiting.
  static Presses& presses = *new Presses(2);
  if (!presses.press([sel = std::move(sel)] { v2connect(sel); })) {
    logf("Could not start the connection: the system is out of resources.");
    return errorAnswer("Quorrel is too busy right now. Try again in a moment.");
  }
  return json::object();
}

json disconnectAction(const json&) {
  {
    std::lock_guard lock(mu);
    clearFailureLocked();
    lastMove = nullptr;
  }
  // The page offers this as "Cancel connecting" too: stop an attempt under
  // way, not only the connection that exists right now.
  cancelConnecting();
  flowDependencies().disconnect(true);
  return json::object();
}

json refreshAction(const json&) {
  {
    std::lock_guard lock(mu);
    if (refreshing) return json::object();
    refreshing = true;
  }
  if (!go(refreshTask)) {
    std::lock_guard lock(mu);
    refreshing = false;
  }
  return json::object();
}

json retestAction(const json& body) {
  flowDependencies().retest(str(body, "id"));
  return json::object();
}

json settingAction(const json& body) {
  const std::string key = str(body, "k");
  std::string path;
  if (key == "autoconnect") path = autoconnectFilePath();
  if (key == "blockOnLoss") path = blockOnLossFilePath();
  if (key == "notifications") path = notificationsFilePath();
  if (key == "openAtLoginOffered") path = openAtLoginOfferedFilePath();
  if (key == "openAtLogin") {
    if (auto failure = setOpenAtLogin(truthy(body, "v"))) return errorAnswer(*failure);
    return json::object();
  }
  if (!path.empty() && !writeFileAtomic(path, truthy(body, "v") ? "1" : "0", 0600))
    return errorAnswer("Could not save the setting. Check that the Quorrel folder in Application Support is writable.");
  return json::object();
}

namespace {

// Every sign-in ends here, whoever ends it: the user on either page, or a
// refusal by the service learnt by any call (signInEnding). No sign-in, no
// tunnel: a connect under way is stopped and the connection taken down
// before the sign-in goes. `token` names the sign-in to end (nullopt: the
// current one); `reason` is what the sign-in screens show ("" when the user
// asked). False when "account.json" could not be removed.
bool endSignIn(const std::optional<std::string>& token, const std::string& reason,
               bool clearFailure) {
  // Two calls that learn of one refusal at once (the account refresh and
  // the daily usage) end it once: the second finds the sign-in gone, instead
  // of forgetting it while the first still takes the tunnel down.
  static std::mutex ending;
  std::lock_guard one(ending);
  if (token) {
    std::lock_guard lock(mu);
    if (currentTokenLocked() != token) return true;
  }
  cancelConnecting();
  // The user's own sign-out puts their settings back; a refusal by the
  // service is a loss like any other (traffic stays blocked when they want).
  if (reason.empty()) {
    flowDependencies().disconnect(false);
  } else {
    flowDependencies().lose();
  }
  const Forgotten forgotten = forgetSignIn(token, reason);
  if (!forgotten.forgot) return true;
  if (clearFailure) {
    std::lock_guard lock(mu);
    clearFailureLocked();
    // Held traffic is always shown with why.
    if (trafficBlocked) failMessage = reason;
  }
  forgetExitCodes();
  // The cores' configurations hold the account's keys.
  removeCoreConfigs();
  logf("%s", reason.empty() ? "Logged out." : reason.c_str());
  return forgotten.saved;
}

}  // namespace

bool signOut(bool clearFailure) { return endSignIn(std::nullopt, "", clearFailure); }

void endRefusedSignIn(const std::string& token, const std::string& reason) {
  (void)endSignIn(token, reason, true);
}

json logoutAction(const json&) {
  if (!signOut(true)) return errorAnswer(signOutNotSaved);
  return json::object();
}

}  // namespace quorrel
