#pragma once
// The older control interface that the legacy page drives: "/state" and six
// guarded actions on the same shared state as the "/v2/" interface. It lives
// beside the v2 flows because its toggle, country and sign-in actions start
// `findAndConnect` and share the v2 cancelling.
#include <functional>
#include <string>

#include "control/server.h"
#include "core/json.h"

namespace quorrel {

// The legacy state document. Takes `mu` and holds it for the whole build,
// including the reads of the chosen country and the country list.
json stateJSON();
// A byte count as decimal gigabytes, "%.1f GB"; anything but a number is 0.
std::string gb(const json& value);

// The six actions, each in the guard's legacy form: they read the request
// body themselves (member names in any letter case) and return the answer.
// Call them without `mu`. Sign-in, the toggle's disconnect and sign-out do
// their work before answering; the rest start background tasks.
json legacyLogin(const HttpRequest& req);
json legacyPower(const HttpRequest& req);
json legacyCountry(const HttpRequest& req);
json legacyUse(const HttpRequest& req);
json legacyLogout(const HttpRequest& req);
json legacyQuit(const HttpRequest& req);

// The agent's orderly end before endAgent, for "/quit" and the end signals
// alike: no further connect starts, one under way is cancelled, the
// connection is taken down (the user's own proxy settings back, the core
// ended), and no update is installed or started (keepUpdateForNextStart):
// whoever asked to end gets an end. Waits at most timings().quitWaitForConnect for a connect under
// way. There is no way back. Blocks; call without `mu`.
void takeDownForTheEnd();

// How the orderly end finishes the process once it has disconnected. Tests replace it to
// see the end come without ending themselves.
extern std::function<void(int status)> endAgent;

// Registers "/state", "/login", "/power", "/country", "/use", "/logout" and
// "/quit", in that order.
void legacyRoutes(PathTable& table);

}  // namespace quorrel
