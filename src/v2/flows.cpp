#include "v2/flows.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>

#include "core/files.h"
#include "core/log.h"
#include "core/state.h"
#include "core/text.h"
#include "directory/account.h"
#include "platform/stored_value.h"
#include "routes/countries.h"
#include "routes/route_names.h"
#include "v2/flow_dependencies.h"
#include "v2/state_doc.h"

namespace quorrel {

namespace {

// The cancel signal between the disconnect action and v2connect, under `mu`:
// an attempt remembers the counter at its start and stops once it changed.
uint64_t connectAttempt = 0;
// v2connect calls that wait for their own search, and whether a cancel made
// that search show as a background one (it keeps running; see cancelConnecting).
int attemptsSearching = 0;
bool cancelShownIdle = false;
// Connects that the flows run right now, and whether they may start any more
// (not once the agent is on its way out), under `mu`. The quit has to wait
// for a connect under way: it would switch the proxy on and leave a proxy
// core running after the agent's own final disconnect.
int connectsRunning = 0;
bool connectsStopped = false;
// Connects finished so far: which one a connection came from.
uint64_t connectsDone = 0;
std::condition_variable_any connectsChanged;
// A connect pressed while a search ran: it waits for that search and then
// runs with its results. Another press or a cancel replaces it.
std::optional<json> pendingSelection;
// Connects the user asked for (either page), under `mu`: the health watch
// counts its automatic switches from the last one.
uint64_t connectsAsked = 0;

// A connect the user asked for starts afresh: no failure, move or count of
// switches from before it is theirs any more. Caller holds `mu`.
void userConnectLocked() {
  ++connectsAsked;
  clearFailureLocked();
  lastMove = nullptr;
}

// Runs the connect that waited for the search that just ended, if any.
void runPendingConnect() {
  std::optional<json> pending;
  {
    std::lock_guard lock(mu);
    pending = std::move(pendingSelection);
    pendingSelection.reset();
  }
  if (pending) v2connect(*pending);
}


bool pendingWaiting() {
  std::lock_guard lock(mu);
  return pendingSelection.has_value();
}

bool cancelledSince(uint64_t attempt) {
  std::lock_guard lock(mu);
  return attempt != connectAttempt;
}

// Runs connect for the attempt unless that was cancelled or connects are
// stopped; false when it did not run. A switch waits here for the connect
// it replaced, which takes down a connection that came up after its cancel
// before it counts as finished: the two never overlap. `done`, when given,
// receives the number this connect has among those finished.
bool connectFor(uint64_t attempt, const RouteRef& route,
                const std::function<void(RouteRef)>& bringUp, uint64_t* done = nullptr) {
  {
    std::unique_lock lock(mu);
    connectsChanged.wait(lock, [] { return connectsRunning == 0 || connectsStopped; });
    if (connectsStopped || attempt != connectAttempt) return false;
    ++connectsRunning;
  }
  bringUp(route);
  bool takeDown;
  {
    std::lock_guard lock(mu);
    takeDown = attempt != connectAttempt && activeRoute == route;
  }
  if (takeDown) flowDependencies().disconnect(false);
  {
    std::lock_guard lock(mu);
    --connectsRunning;
    ++connectsDone;
    if (done) *done = connectsDone;
  }
  connectsChanged.notify_all();
  return true;
}

// A connect outside v2connect: once a cancel came while it ran, a connection
// that came up anyway is taken down again (by connectFor).
void connectCancellable(uint64_t attempt, const RouteRef& route) {
  (void)connectFor(attempt, route, flowDependencies().connect);
}

// A search that a v2connect of `attempt` waits for; false when the attempt
// was cancelled meanwhile.
bool searchFor(uint64_t attempt) {
  {
    std::lock_guard lock(mu);
    ++attemptsSearching;
  }
  v2search();
  std::lock_guard lock(mu);
  if (--attemptsSearching == 0 && cancelShownIdle) {
    refreshing = false;
    cancelShownIdle = false;
  }
  return attempt == connectAttempt;
}

// Why the signed-in account cannot connect at all, as the connect's failure:
// its plan ended or its data is used up (by the account as last read).
// Caller holds `mu`.
std::optional<std::string> planEndedLocked() {
  if (!accountDoc) return std::nullopt;
  const json& account = member(*accountDoc, "account");
  const double expires = num(account, "expires");
  const auto now = std::chrono::duration<double>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  if (expires > 0 && expires <= now) return "Your plan has expired";
  const double quota = num(account, "quota_bytes");
  if (quota > 0 && num(account, "used_bytes") >= quota) return "Your data allowance is used up";
  return std::nullopt;
}

// v2connect and findAndConnect calls under way (searches, connects and live
// checks included), under `mu`: the health watch leaves them alone.
int connectFlows = 0;
struct ConnectFlow {
  ConnectFlow() {
    std::lock_guard lock(mu);
    ++connectFlows;
  }
  ~ConnectFlow() {
    std::lock_guard lock(mu);
    --connectFlows;
  }
  ConnectFlow(const ConnectFlow&) = delete;
  ConnectFlow& operator=(const ConnectFlow&) = delete;
};

}  // namespace

std::string autoconnectFilePath() { return dataPath("autoconnect.txt"); }

bool autoConnect() {
  static StoredValue<bool>& stored = *new StoredValue<bool>(
      [](const std::optional<std::string>& text) { return !text || trimmed(*text) != "0"; });
  return stored.get(autoconnectFilePath());
}

void v2search() {
  // The v2 flow always searches every country.
  (void)writeFileAtomic(countryFile(), "", 0600);
  std::string previous;
  std::optional<std::string> signIn;
  {
    std::lock_guard lock(mu);
    if (connState == "searching") return;
    previous = connState;
    connState = "searching";
    signIn = currentTokenLocked();
  }
  std::vector<RouteRef> found = flowDependencies().findRoutes();
  bool sameSignIn;
  {
    std::lock_guard lock(mu);
    // Routes carry the keys of the sign-in they were built for: after a
    // sign-out (the search's own account refresh may have ended it) or
    // another sign-in meanwhile they belong to nobody.
    sameSignIn = currentTokenLocked() == signIn;
    if (!found.empty() && sameSignIn) routeList = std::move(found);
    if (connState == "searching") connState = previous;
  }
  if (sameSignIn) runPendingConnect();
}

std::vector<RouteRef> v2order(const json& sel) {
  const std::string t = str(sel, "t");
  const std::string id = str(sel, "id");
  const bool byLocation = t == "loc";
  // The stored list is read before the lock is taken.
  const ExitCodeTable codeTable = byLocation ? exitCodeTable() : nullptr;
  std::lock_guard lock(mu);
  std::vector<RouteRef> order;
  if (t == "route") {
    for (const RouteRef& route : routeList)
      if (routeID(*route) == id) return {route};
    return order;
  }
  std::vector<std::string> codes;
  if (byLocation) codes = exitCodes(codeTable, routeList);
  // A dead exit fails every route through it: once one of its routes
  // failed, the routes of other exits come first within each kind.
  std::set<std::string, std::less<>> failedExits;
  for (const RouteRef& route : routeList)
    if (route->Result == "failed") failedExits.insert(route->Exit);
  for (const char* wanted : {"ok", "nt"}) {
    for (const bool throughFailedExit : {false, true}) {
      for (size_t i = 0; i < routeList.size(); ++i) {
        if (byLocation && codes[i] != id) continue;
        const bool viaFailed = failedExits.contains(routeList[i]->Exit);
        if (viaFailed == throughFailedExit && routeStatus(*routeList[i]) == wanted)
          order.push_back(routeList[i]);
      }
    }
  }
  return order;
}

RouteRef v2pick(const json& sel) {
  std::vector<RouteRef> order = v2order(sel);
  return order.empty() ? nullptr : order.front();
}

bool deferConnectToSearch(const json& sel) {
  std::lock_guard lock(mu);
  if (connState != "searching" || connectsStopped) return false;
  // The search under way (after a sign-in, at start, a refresh, or an
  // earlier press) brings the routes this connect needs: it runs when that
  // search ends. An earlier press still waiting is replaced.
  pendingSelection = sel;
  selection = sel;
  userConnectLocked();
  ++connectAttempt;
  // With a connect waiting, the search shows as connecting.
  refreshing = false;
  cancelShownIdle = false;
  return true;
}

bool joinsConnect(const json& sel) {
  std::lock_guard lock(mu);
  if (selection != sel || connectsStopped) return false;
  if (pendingSelection) return *pendingSelection == sel;
  return connectFlows > 0;
}

void v2connect(const json& sel) {
  if (deferConnectToSearch(sel)) return;
  ConnectFlow running;
  uint64_t attempt;
  bool needSearch;
  {
    std::lock_guard lock(mu);
    selection = sel;
    userConnectLocked();
    needSearch = routeList.empty();
    attempt = connectAttempt;
  }
  if (needSearch && !searchFor(attempt)) return;

  RouteRef route = v2pick(sel);
  if (!route && !needSearch) {
    // Every route of the list failed (after an outage, say) or none is
    // left for the selection: what failed then may work now.
    if (!searchFor(attempt)) return;
    route = v2pick(sel);
  }
  if (!route) {
    std::lock_guard lock(mu);
    if (attempt == connectAttempt) failMessage = planEndedLocked().value_or("No working route right now");
    return;
  }
  // A connect that takes over a live connection (or a block) replaces
  // protection the user had: its failure is a loss, not a way back to
  // unprotected traffic.
  bool tookOver;
  {
    // Until its check passes the page shows the connection as being
    // checked: marked before it comes up, so no poll sees it "on" unchecked.
    std::lock_guard lock(mu);
    liveCheckRoute = route;
    tookOver = (connState == "connected" && xrayProc) || trafficBlocked;
  }
  uint64_t ours = 0;
  if (!connectFor(attempt, route, flowDependencies().connect, &ours)) {
    std::lock_guard lock(mu);
    if (liveCheckRoute == route) liveCheckRoute.reset();
    return;
  }
  bool up;
  {
    std::lock_guard lock(mu);
    up = connState == "connected" && activeRoute == route;
  }
  bool passed = up && !cancelledSince(attempt) && flowDependencies().verify();

  bool cancelled;
  bool stillOurs;
  {
    std::lock_guard lock(mu);
    if (liveCheckRoute == route) liveCheckRoute.reset();
    cancelled = attempt != connectAttempt;
    // Not by the route alone: a later attempt may have brought the very
    // same route up again, and that connection is not this one's.
    stillOurs = activeRoute == route && connectsDone == ours;
    if (!cancelled && up && passed) {
      // The connection's age runs from when it came up (set by connect):
      // storing it again here would make the page's counter jump.
      route->Result = "working";
      return;
    }
  }
  if (cancelled) {
    // The user gave up on this attempt while it ran: a connection that came
    // up anyway must not stay up, and nothing failed.
    if (stillOurs) flowDependencies().disconnect(false);
    return;
  }
  {
    std::lock_guard lock(mu);
    failRoute = routeID(*route);
    route->Result = "failed";
    failMessage = "Couldn't connect";
    failWhy = up ? "check" : "answer";
  }
  if (tookOver) {
    flowDependencies().lose();
  } else if (up) {
    flowDependencies().disconnect(false);
  }
  logf("Route did not work: %s", Title(*route).c_str());
}

void findAndConnect() {
  ConnectFlow running;
  uint64_t attempt;
  std::optional<std::string> signIn;
  {
    std::lock_guard lock(mu);
    if (connState == "searching") return;
    userConnectLocked();
    connState = "searching";
    attempt = connectAttempt;
    signIn = currentTokenLocked();
  }
  std::vector<RouteRef> found = flowDependencies().findRoutes();
  {
    std::lock_guard lock(mu);
    // Routes of a sign-in that ended meanwhile belong to nobody (see
    // v2search); the sign-in's ending cancelled this attempt as well.
    if (currentTokenLocked() != signIn) found.clear();
    routeList = found;
    connState = "idle";
  }
  if (pendingWaiting()) {
    // A connect pressed on the main page meanwhile wins over this one.
    runPendingConnect();
    return;
  }
  for (const RouteRef& route : found) {
    double confirmed;
    {
      std::lock_guard lock(mu);
      confirmed = route->ConfirmedMs;
    }
    if (confirmed > 0) {
      // A cancel during the search (switched off, quit) means no connect.
      connectCancellable(attempt, route);
      return;
    }
  }
  logf("No working route right now. Try again in a minute.");
}

void connectUnlessCancelled(RouteRef route) {
  uint64_t attempt;
  {
    std::lock_guard lock(mu);
    userConnectLocked();
    attempt = connectAttempt;
  }
  connectCancellable(attempt, route);
}

uint64_t userConnects() {
  ReadingState reading;
  return connectsAsked;
}

uint64_t currentAttempt() {
  std::lock_guard lock(mu);
  return connectAttempt;
}

bool connectionSettled() {
  std::lock_guard lock(mu);
  return connState == "connected" && xrayProc && connectsRunning == 0 && connectFlows == 0 &&
         !connectsStopped;
}

bool switchFor(uint64_t attempt, const RouteRef& route) {
  bool switched = false;
  if (!connectFor(attempt, route, [&](RouteRef r) { switched = flowDependencies().switchRoute(r); })) {
    return false;
  }
  std::lock_guard lock(mu);
  return switched && attempt == connectAttempt && activeRoute == route;
}

bool stopConnecting(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu);
  connectsStopped = true;
  ++connectAttempt;
  return connectsChanged.wait_until(lock, deadline, [] { return connectsRunning == 0; });
}

void resumeConnecting() {
  std::lock_guard lock(mu);
  connectsStopped = false;
}

void backgroundSearch() {
  {
    std::lock_guard lock(mu);
    refreshing = true;
  }
  v2search();
  std::lock_guard lock(mu);
  refreshing = false;
}

void cancelConnecting() {
  std::lock_guard lock(mu);
  ++connectAttempt;
  pendingSelection.reset();
  // The search itself cannot be stopped; shown as a background search, the
  // page's connect control goes idle at once instead of when it ends.
  if (attemptsSearching > 0 && connState == "searching" && !refreshing) {
    refreshing = true;
    cancelShownIdle = true;
  }
}

}  // namespace quorrel
