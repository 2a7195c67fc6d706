#include "v2/legacy.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "core/state.h"
#include "core/tasks.h"
#include "core/text.h"
#include "core/timings.h"
#include "directory/account.h"
#include "routes/countries.h"
#include "routes/route_names.h"
#include "update/app_update.h"
#include "v2/actions.h"
#include "v2/flow_dependencies.h"
#include "v2/flows.h"
#include "v2/state_doc.h"

namespace quorrel {

std::function<void(int status)> endAgent = [](int status) {
  // Not exit(): static objects would be destroyed under the feet of the
  // connection tasks that still run.
  ::_exit(status);
};

namespace {



bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The request body as an object; a missing or broken body reads as empty.
json requestBody(const HttpRequest& req) {
  return parseObject(req.body).value_or(json::object());
}

// The body's member `name` in any letter case (the exact spelling wins when
// a body has several); null when there is none.
const json& field(const json& body, const std::string& name) {
  static const json none;
  if (!body.is_object()) return none;
  if (auto it = body.find(name); it != body.end()) return *it;
  for (auto it = body.begin(); it != body.end(); ++it)
    if (sameIgnoringCase(it.key(), name)) return it.value();
  return none;
}

// The plan's end as the account gives it: the UTC date of a time in seconds
// (the service's form, and the date the main page shows), a text as it is;
// "" when it names no end the page could show.
std::string expiryDate(const json& expires) {
  if (expires.is_string()) return trimmed(expires.get<std::string>());
  // Up to the last second of the year 9999, which the date format can hold.
  const double seconds = num(expires);
  if (seconds <= 0 || seconds > 253402300799.0) return "";
  const std::time_t when = static_cast<std::time_t>(seconds);
  std::tm day{};
  if (gmtime_r(&when, &day) == nullptr) return "";
  char text[16];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d", &day));
}

// "Expires …" or "No expiry", the amount used and the quota.
std::string accountLine(const json& stored) {
  const json& account = stored.is_object() ? stored : json::object();
  const std::string date = expiryDate(member(account, "expires"));
  std::string expiry = date.empty() ? "No expiry" : "Expires " + date;
  const json& quota = member(account, "quota_bytes");
  std::string limit = !quota.is_null() && num(quota) > 0 ? gb(quota) : "unlimited";
  return expiry + "  \u00b7  " + gb(member(account, "used_bytes")) + " used of " + limit;
}

// The route's measures in one line: ping and loss, a latency, a throughput.
// A measure not taken, or one that would read as 0 (a connect under half a
// millisecond, as on a relay next door), is left out rather than shown as a
// figure, so the line is empty for a route nothing was measured on. A ping
// that no attempt answered has only its loss to tell.
std::string detailLine(const Route& route) {
  std::vector<std::string> parts;
  const double ping = std::round(route.Ping);
  const double loss = std::round(route.Loss);
  if (loss < 100 && ping >= 1) {
    parts.push_back(loss >= 0 ? formatted("%.0f ms \u00b7 loss %.0f%%", ping, loss)
                              : formatted("%.0f ms", ping));
  } else if (loss >= 1) {
    parts.push_back(formatted("loss %.0f%%", loss));
  }
  if (std::round(route.ConfirmedMs) >= 1)
    parts.push_back(formatted("latency %.0f ms", std::round(route.ConfirmedMs)));
  else if (std::round(route.ServerLatency) >= 1)
    parts.push_back(formatted("~%.0f ms", std::round(route.ServerLatency)));
  if (std::round(route.ServerMbps * 10) >= 1)
    parts.push_back(formatted("~%.1f Mbit/s", std::round(route.ServerMbps * 10) / 10));
  std::string line;
  for (const std::string& part : parts) line += (line.empty() ? "" : " \u00b7 ") + part;
  return line;
}

// "I" of "/use" counts only when written as a plain integer; a text, a
// fraction or an exponent (even 2.0 or 2e0) reads as 0.
std::optional<size_t> routeIndex(const json& value) {
  if (value.is_number_unsigned()) {
    uint64_t index = value.get<uint64_t>();
    if (index > SIZE_MAX) return std::nullopt;
    return static_cast<size_t>(index);
  }
  if (value.is_number_integer()) {
    int64_t index = value.get<int64_t>();
    if (index < 0) return std::nullopt;
    return static_cast<size_t>(index);
  }
  return 0;
}

// The older page's searches, as its connects: a flood of presses starts a
// few tasks, not one per press (a search under way makes a second one end
// at once, as before).
void startFindAndConnect() {
  static Presses& presses = *new Presses(2);
  if (!presses.press(findAndConnect))
    logf("Could not start the search: the system is out of resources.");
}

}  // namespace

std::string gb(const json& value) { return formatted("%.1f GB", num(value) / 1e9); }

json stateJSON() {
  // Files first, without the lock: the snapshot below is built under `mu`.
  const std::string country = chosenCountry();
  const std::vector<std::string> names = countries();
  std::lock_guard lock(mu);
  json doc = json::object();
  doc["state"] = connState;
  if (logLines.empty()) {
    doc["log"] = nullptr;
  } else {
    json log = json::array();
    for (const std::string& line : logLines) log.push_back(line);
    doc["log"] = std::move(log);
  }
  doc["loggedIn"] = accountDoc.has_value();
  if (!accountDoc && !signOutReason.empty()) doc["loginError"] = signOutReason;
  doc["country"] = country;
  doc["countries"] = names.empty() ? json(nullptr) : json(names);
  if (accountDoc) {
    const json& account = member(*accountDoc, "account");
    doc["user"] = str(account, "username");
    doc["info"] = accountLine(account);
  }
  if (activeRoute) doc["active"] = Title(*activeRoute);
  // "state" keeps the words the old page's callers know.
  putTroubleKeysLocked(doc);
  if (routeList.empty()) {
    doc["routes"] = nullptr;
  } else {
    json routes = json::array();
    for (size_t i = 0; i < routeList.size(); ++i) {
      const Route& route = *routeList[i];
      json entry = json::object();
      entry["i"] = static_cast<int64_t>(i);
      entry["title"] = Title(route);
      entry["detail"] = detailLine(route);
      entry["result"] = route.Result;
      entry["reported"] = route.Reported && route.ReportWorks;
      // The very record, not an equal one: a later search may list a route
      // with the same names beside the one that is live.
      entry["active"] = activeRoute != nullptr && routeList[i] == activeRoute;
      routes.push_back(std::move(entry));
    }
    doc["routes"] = std::move(routes);
  }
  return doc;
}

json legacyLogin(const HttpRequest& req) {
  json body = requestBody(req);
  std::string username = trimmed(str(field(body, "Username")));
  if (username.empty()) return errorAnswer("Please enter your username.");
  // The password goes as typed: spaces may belong to it.
  std::optional<std::string> failure = flowDependencies().login(username, str(field(body, "Password")));
  if (failure) return errorAnswer(*failure);
  startFindAndConnect();
  return json::object();
}

json legacyPower(const HttpRequest&) {
  std::string state;
  {
    std::lock_guard lock(mu);
    state = connState;
  }
  if (state == "connected" || state == "connecting") {
    // A connect under way would otherwise bring its tunnel up after the
    // user switched off.
    cancelConnecting();
    flowDependencies().disconnect(true);
  } else if (state != "searching") {
    startFindAndConnect();
  }
  return json::object();
}

json legacyCountry(const HttpRequest& req) {
  json body = requestBody(req);
  // A failed write leaves the search with whatever the file holds.
  (void)writeFileAtomic(countryFile(), str(field(body, "Country")), 0600);
  startFindAndConnect();
  return json::object();
}

json legacyUse(const HttpRequest& req) {
  json body = requestBody(req);
  std::optional<size_t> index = routeIndex(field(body, "I"));
  RouteRef route;
  {
    std::lock_guard lock(mu);
    if (index && *index < routeList.size()) route = routeList[*index];
  }
  // As the main page's connect: a few tasks, however many presses.
  static Presses& presses = *new Presses(2);
  if (route && !presses.press([route] { connectUnlessCancelled(route); }))
    logf("Could not start the connection: the system is out of resources.");
  return json::object();
}

json legacyLogout(const HttpRequest&) {
  // The older page shows no answer text: a failed removal goes to the log.
  if (!signOut(false)) logf("%s", signOutNotSaved);
  return json::object();
}

void takeDownForTheEnd() {
  // The user or the system asked for an end: the disconnect below must not
  // install a waiting build and start it again.
  keepUpdateForNextStart();
  // No connect starts from here, and one whose core is starting gives up at
  // the disconnect; a connect further along (a proxy dialog left open) must
  // not keep the agent alive for ever, so the wait for it is bounded.
  if (!stopConnecting(std::chrono::steady_clock::now())) {
    flowDependencies().disconnect(false);
    (void)stopConnecting(std::chrono::steady_clock::now() + timings().quitWaitForConnect);
  }
  flowDependencies().disconnect(false);
}

json legacyQuit(const HttpRequest&) {
  go([end = endAgent] {
    // Time for the answer to reach the page before the port goes away.
    std::this_thread::sleep_for(timings().quitDelay);
    takeDownForTheEnd();
    end(0);
  });
  return json::object();
}

void legacyRoutes(PathTable& table) {
  table.add("/state", [](const HttpRequest&, HttpResponse& res) {
    // Built under `mu`, written after it is released.
    json doc = stateJSON();
    writeJSON(res, doc);
  });
  table.add("/login", guard(legacyLogin));
  table.add("/power", guard(legacyPower));
  table.add("/country", guard(legacyCountry));
  table.add("/use", guard(legacyUse));
  table.add("/logout", guard(legacyLogout));
  table.add("/quit", guard(legacyQuit));
}

}  // namespace quorrel
