#pragma once
// The stored sign-in ("account.json") and the calls that renew it.
#include <optional>
#include <string>

namespace quorrel {

// Full path of "account.json" in the data folder.
std::string acctFile();
// Loads "account.json" into `accountDoc` (start-up).
void loadAccount();
// Caller holds `mu`. Writes `accountDoc` to "account.json", or removes the
// file when signed out. Failures are ignored.
void saveAccount();
// Signs in; the error text to show, or nullopt on success.
std::optional<std::string> login(const std::string& username, const std::string& password);
// Re-reads the account's status and configuration.
void refreshAccount();

}  // namespace quorrel
