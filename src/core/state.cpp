/*
 * Gives the shared variables their storage and start values: idle, signed out, automatic
 * selection. resetSharedState repeats these values by hand, so a changed default must be changed
 * in both places.
 */
#include "core/state.h"


namespace quorrel {

StateMutex mu;
std::string connState = "idle";
std::deque<std::string> logLines;
std::optional<json> accountDoc;
std::vector<RouteRef> routeList;
RouteRef activeRoute;
std::shared_ptr<Process> xrayProc;
json selection = json{{"t", "auto"}};
bool refreshing = false;
std::string failRoute;
std::string failMessage;
std::string failWhy;
std::string signOutReason;
RouteRef liveCheckRoute;
std::chrono::system_clock::time_point connectedSince{};
std::optional<json> dailyUsage;
std::string pendingUpdate;
bool reconnecting = false;
bool offline = false;
bool trafficBlocked = false;
json lastMove;
std::string failNext;
std::atomic<int> socksPort{10808};
std::atomic<int> httpPort{10809};
std::string dataDir;
std::string exeDir;

// Takes no lock itself: resetSharedState calls it with `mu` already held, and one thread must not
// lock that mutex twice.
void clearFailureLocked() {
  failRoute.clear();
  failMessage.clear();
  failWhy.clear();
  failNext.clear();
}

void resetSharedState() {
  std::lock_guard lock(mu);
  connState = "idle";
  logLines.clear();
  accountDoc.reset();
  routeList.clear();
  activeRoute.reset();
  // Drops this reference only; whoever still holds a copy keeps the process object alive.
  xrayProc.reset();
  selection = json{{"t", "auto"}};
  refreshing = false;
  clearFailureLocked();
  signOutReason.clear();
  liveCheckRoute.reset();
  connectedSince = {};
  dailyUsage.reset();
  pendingUpdate.clear();
  reconnecting = false;
  offline = false;
  trafficBlocked = false;
  lastMove = nullptr;
  socksPort = 10808;
  httpPort = 10809;
}

}  // namespace quorrel
