#include "v2/state_doc.h"

#include <chrono>
#include <cmath>
#include <map>
#include <optional>

#include "connection/traffic_block.h"
#include "core/files.h"
#include "core/state.h"
#include "directory/server_list.h"
#include "routes/countries.h"
#include "routes/route_names.h"
#include "update/app_update.h"
#include "v2/flows.h"
#include "v2/notifications.h"
#include "v2/open_at_login.h"

namespace quorrel {

namespace {

// Exit codes of one server list, kept for the list they were made from (the
// list is made again only when its file changed), so a state document looks
// them up instead of searching the list once per route. Guarded by `mu`.
struct ExitCodeCache {
  std::shared_ptr<const json> list;
  ExitCodeTable table;
};
ExitCodeCache exitCodeCache;

json routeEntry(const Route& route, const std::string& code) {
  json entry = json::object();
  entry["id"] = routeID(route);
  entry["c"] = code;
  entry["via"] = route.Via;
  entry["exit"] = route.Exit;
  entry["p"] = methodName(route.Method);
  entry["st"] = routeStatus(route);
  entry["srv"] = route.Exit;
  double t = route.ConfirmedMs > 0 ? route.ConfirmedMs : route.Ping >= 0 ? route.Ping : 0;
  if (t > 0) entry["ms"] = static_cast<int64_t>(std::floor(t + 0.5));
  if (route.Loss >= 0) entry["loss"] = static_cast<int64_t>(std::floor(route.Loss + 0.5));
  if (route.ServerMbps > 0) entry["mb"] = std::floor(route.ServerMbps * 10 + 0.5) / 10;
  return entry;
}

// A number of the account passed on as it was stored; 0 otherwise.
json accountNumber(const json& account, const char* key) {
  const json& value = member(account, key);
  return value.is_number() ? value : json(0);
}

}  // namespace

ExitCodeTable exitCodeTable() {
  std::shared_ptr<const json> list = currentList();
  {
    ReadingState reading;
    if (exitCodeCache.list == list) return exitCodeCache.table;
  }
  auto codes = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  for (const json& exit : asList(*list, "exits")) {
    // exitCountry takes the first exit of a name.
    codes->emplace(str(exit, "name"), codeOf(countryOf(exit)));
  }
  // A cache of what the list says, not a change of the state.
  ReadingState reading;
  exitCodeCache = ExitCodeCache{std::move(list), codes};
  return codes;
}

void forgetExitCodes() {
  std::lock_guard lock(mu);
  exitCodeCache = ExitCodeCache{};
}

std::vector<std::string> exitCodes(const ExitCodeTable& table, const std::vector<RouteRef>& routes) {
  std::vector<std::string> codes;
  codes.reserve(routes.size());
  for (const RouteRef& route : routes) {
    const std::string* code = nullptr;
    if (table) {
      auto it = table->find(route->Exit);
      if (it != table->end()) code = &it->second;
    }
    // exitCountry gives an unknown exit's own name as its country.
    codes.push_back(code ? *code : codeOf(route->Exit));
  }
  return codes;
}

void putTroubleKeysLocked(json& doc) {
  // Each only while it holds. A connection held back by either of the first
  // two is not "connected" in any sense the user cares about.
  if (connState == "connected" && reconnecting) doc["reconnecting"] = true;
  if (connState == "connected" && offline) doc["offline"] = true;
  if (trafficBlocked) doc["blocked"] = true;
}

json v2routeJSON(const Route& route) {
  return routeEntry(route, codeOf(exitCountry(route.Exit)));
}

json v2state() {
  // Files first, without the lock: the snapshot below is built under `mu`.
  const ExitCodeTable codeTable = exitCodeTable();
  const bool autoconnect = autoConnect();
  const bool blocking = blockOnLoss();
  const bool notifying = notificationsOn();
  const bool atLogin = openAtLogin();
  const bool atLoginOffered = openAtLoginOffered();
  ReadingState reading;
  json doc = json::object();
  doc["loggedIn"] = accountDoc.has_value();
  doc["platform"] = "mac";
  doc["ver"] = versionText(appBuild);
  json log = json::array();
  for (const std::string& line : logLines) log.push_back(line);
  doc["log"] = std::move(log);
  doc["sel"] = selection;
  doc["refreshing"] = refreshing;
  doc["settings"] = json{{"autoconnect", autoconnect}, {"blockOnLoss", blocking}};
  doc["settings"]["notifications"] = notifying;
  doc["settings"]["openAtLogin"] = atLogin;
  doc["settings"]["openAtLoginOffered"] = atLoginOffered;
  doc["canSplit"] = false;
  doc["update"] = pendingUpdate.empty() ? "" : versionText(waitingUpdateBuild());
  // Its own key: "update" is for a build waiting to be installed.
  if (updatesBlockedAsFound()) doc["updateBlocked"] = moveToApplications;

  if (connState == "connected") {
    doc["conn"] = "on";
    // Up, but not yet shown to carry traffic.
    if (activeRoute && activeRoute == liveCheckRoute) doc["checking"] = true;
  } else if (connState == "searching") {
    doc["conn"] = refreshing ? "off" : "ing";
    doc["phase"] = "Testing routes";
  } else if (connState == "connecting") {
    doc["conn"] = "ing";
    doc["phase"] = "Securing connection";
  } else {
    doc["conn"] = "off";
  }

  if (!accountDoc && !signOutReason.empty()) doc["loginError"] = signOutReason;
  if (!failRoute.empty() || !failMessage.empty()) {
    doc["fail"] = failRoute;
    doc["failMsg"] = failMessage;
    if (!failWhy.empty()) doc["failWhy"] = failWhy;
    if (!failNext.empty()) doc["failNext"] = failNext;
  }
  putTroubleKeysLocked(doc);
  if (lastMove.is_object()) doc["moved"] = lastMove;

  if (accountDoc) {
    const json& stored = member(*accountDoc, "account");
    const json& account = stored.is_object() ? stored : json::object();
    doc["user"] = str(account, "username");
    json acct = json::object();
    acct["used"] = accountNumber(account, "used_bytes");
    if (num(account, "quota_bytes") > 0) acct["quota"] = member(account, "quota_bytes");
    if (num(account, "expires") > 0) acct["expires"] = member(account, "expires");
    if (dailyUsage && dailyUsage->is_array()) acct["daily"] = *dailyUsage;
    doc["acct"] = std::move(acct);
  }

  json routes = json::array();
  std::vector<std::string> codes = exitCodes(codeTable, routeList);
  for (size_t i = 0; i < routeList.size(); ++i)
    routes.push_back(routeEntry(*routeList[i], codes[i]));
  doc["routes"] = std::move(routes);

  if (activeRoute) {
    doc["active"] = routeID(*activeRoute);
    // The zero instant means no connection has stored its start yet; an age
    // counted from it would be nonsense on the page.
    if (connectedSince != std::chrono::system_clock::time_point{}) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          connectedSince.time_since_epoch());
      doc["since"] = static_cast<int64_t>(ms.count());
    }
  }
  return doc;
}

}  // namespace quorrel
