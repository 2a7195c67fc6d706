#pragma once
// The stored sign-in ("account.json") and the calls that renew it.
#include <optional>
#include <string>

#include "core/json.h"

namespace quorrel {

// Full path of "account.json" in the data folder.
std::string acctFile();
// Loads "account.json" into `accountDoc` (start-up).
void loadAccount();
// Caller holds `mu`. Writes `accountDoc` to "account.json", or removes the
// file when signed out. Failures are ignored.
void saveAccount();
// Takes `mu`: keeps a successful sign-in answer's "token", "account" and
// "config" as the stored sign-in and writes it to "account.json".
void storeSignIn(const json& answer);
// Signs in; the error text to show, or nullopt on success.
std::optional<std::string> login(const std::string& username, const std::string& password);
// Re-reads the account's status and configuration.
void refreshAccount();

}  // namespace quorrel
