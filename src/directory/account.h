#pragma once
// The stored sign-in ("account.json") and the calls that renew it.
#include <cstdint>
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
// The account API refused the sign-in with `token` (401): signs out when it
// is still the current one, and logs that the user must sign in again.
// Takes `mu` briefly, then saves and logs without it: call without `mu`.
void signInRevoked(const std::string& token);
// How many sign-ins were revoked so far: a flow compares it before and after
// a refresh to learn that its connection must end.
uint64_t signInRevocations();

}  // namespace quorrel
