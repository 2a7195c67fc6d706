#pragma once
// The stored sign-in ("account.json") and the calls that renew it.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"

namespace quorrel {

// Full path of "account.json" in the data folder.
std::string accountFilePath();
// Loads "account.json" into `accountDoc` (start-up). Reads the file, then
// takes `mu` to store it: call without `mu`.
void loadAccount();
// Writes `accountDoc` as it is now to "account.json", or removes the file
// when signed out; false when that failed. Call without `mu`: it takes `mu`
// only to copy the document, and writes after releasing it. Saves run one at
// a time and each writes the latest document, so the file ends up matching
// the last change whatever order concurrent callers come in.
[[nodiscard]] bool saveAccount();
// Keeps a successful sign-in answer's "token", "account" and "config" as the
// stored sign-in and writes it to "account.json". When the file cannot be
// written the sign-in is not kept and the text to show is returned. Call
// without `mu`.
[[nodiscard]] std::optional<std::string> storeSignIn(const json& answer);
// What the user sees when the sign-in file can't be written or removed.
inline constexpr const char* signInNotSaved =
    "Could not save your sign-in. Check that the Quorrel folder in Application Support is writable.";
inline constexpr const char* signOutNotSaved =
    "Could not remove your saved sign-in; you may be signed in again after a restart.";
// Signs in; the error text to show, or nullopt on success. Blocks for the
// account API (up to its time limit per address) and the save; call without
// `mu`.
std::optional<std::string> login(const std::string& username, const std::string& password);
// Re-reads the account's status and configuration. Blocks for the account
// API (up to its time limit); call without `mu`.
void refreshAccount();
// The token of the current sign-in, or nullopt when signed out. Caller
// holds `mu`.
std::optional<std::string> currentTokenLocked();

// What the sign-in screens show after the service ended a sign-in without
// saying why.
inline constexpr const char* signInExpired = "Your sign-in has expired. Please sign in again.";
// What comes before the service's own words when its refusal gives some.
inline constexpr const char* signInEndedBy = "The service ended your sign-in: ";
// The longest reason kept from the service's refusal, in bytes: it is shown
// on the sign-in screens, logged and kept until the next sign-in.
inline constexpr size_t refusalReasonLimit = 300;
// Why the service refused a sign-in, from the answer of its 401:
// signInEndedBy and the answer's "error" text on one line, cut to
// refusalReasonLimit bytes on a character boundary, or signInExpired when it
// gives none (a disabled account is told so and where to turn; a lapsed
// token has nothing to say).
std::string refusalReason(const std::optional<json>& answer);
// The account API refused the sign-in with `token` (401, answered with
// `answer`): hands it to signInEnding() with refusalReason(answer). Call
// without `mu`.
void signInRevoked(const std::string& token, const std::optional<json>& answer);
// How a sign-in the service refused ends, with the reason to show. The
// layer that can take a tunnel down sets it once at start, before any task
// runs, so that no tunnel outlives a sign-in whichever call learnt of the
// refusal. The default forgets the sign-in (forgetSignIn with the reason)
// and logs why.
std::function<void(const std::string& token, const std::string& reason)>& signInEnding();

struct Forgotten {
  bool forgot = false;  // false: another sign-in had taken the place of `token`
  bool saved = true;    // false: "account.json" could not be removed
};
// Forgets the sign-in with `token` (whichever is current: nullopt) and what
// belongs to it: the routes built from its keys, its daily usage and the
// selection made under it (back to automatic); keeps `reason` for the
// sign-in screens ("" when the user asked). Removes "account.json". Takes
// `mu` briefly, then saves without it: call without `mu`. Logs nothing and
// leaves connections alone.
Forgotten forgetSignIn(const std::optional<std::string>& token, const std::string& reason);

}  // namespace quorrel
