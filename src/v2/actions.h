#pragma once
// The "/v2/" actions. Each takes the request body as an object and
// returns the answer object: {} or {"error": text}. Call them without `mu`.
// Sign-in, disconnect, retest and sign-out do their work before answering;
// connect and refresh leave theirs to background tasks.
#include <string>

#include "core/json.h"

namespace quorrel {

json loginAction(const json& body);
json loginSubAction(const json& body);
json connectAction(const json& body);
json disconnectAction(const json& body);
json refreshAction(const json& body);
json retestAction(const json& body);
json settingAction(const json& body);
json logoutAction(const json& body);
// {"error": "No update is waiting"} without a waiting build; else answers
// {} at once and, in a task, disconnects, installs the waiting build and
// starts it, which connects again to the same selection when a connection
// was up or coming up. When the install fails the connection comes back
// here instead.
json restartToUpdateAction(const json& body);

// The answer that reports a failure to the page: {"error": text}.
json errorAnswer(std::string text);

// Signs out for both interfaces: stops a connect under way, disconnects,
// forgets the sign-in and what belongs to it (forgetSignIn) and, when
// `clearFailure`, the last failure; logs it. False when "account.json"
// could not be removed. Blocks for the disconnect; call without `mu`.
[[nodiscard]] bool signOut(bool clearFailure);
// The same ending for a sign-in the service refused (a 401 to any account
// call): the agent's signInEnding. Shows `reason` on the sign-in screens
// until the next sign-in. Does nothing when `token` is no longer the
// current sign-in. Blocks for the disconnect; call without `mu`.
void endRefusedSignIn(const std::string& token, const std::string& reason);

// After a successful sign-in of either kind: the daily usage fetch, then the
// connect (auto-connect on) or a background search. Returns at once.
void afterLogin();
// Start-up with a stored sign-in: the same work as after a sign-in, except
// that a start by a restart for an update connects to the selection the
// previous build was connected with. Does nothing when nobody is signed in.
void startSignedIn();

}  // namespace quorrel
