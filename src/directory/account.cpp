#include "directory/account.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/files.h"
#include "core/log.h"
#include "core/state.h"
#include "core/text.h"
#include "directory/account_api.h"

namespace quorrel {

std::string accountFilePath() { return dataPath("account.json"); }

void loadAccount() {
  auto text = readFile(accountFilePath());
  if (!text) return;
  auto doc = parseObject(*text);
  if (!doc) return;
  std::lock_guard lock(mu);
  accountDoc = std::move(*doc);
}

namespace {
// Orders the writes of "account.json"; never taken with `mu` held.
std::mutex savingMu;
}  // namespace

bool saveAccount() {
  std::lock_guard saving(savingMu);
  std::optional<std::string> text;
  {
    std::lock_guard lock(mu);
    if (accountDoc) text = writeCompact(*accountDoc);
  }
  if (text) return writeFileAtomic(accountFilePath(), *text, 0600);
  return ::unlink(accountFilePath().c_str()) == 0 || errno == ENOENT;
}

std::optional<std::string> storeSignIn(const json& answer) {
  json doc = json{{"token", member(answer, "token")},
                  {"account", member(answer, "account")},
                  {"config", member(answer, "config")}};
  {
    std::lock_guard lock(mu);
    // Routes are built from the previous sign-in's keys: none may be used by
    // the new one, the same account signing in again included.
    routeList.clear();
    clearFailureLocked();
    signOutReason.clear();
    accountDoc = doc;
  }
  if (saveAccount()) return std::nullopt;
  // A sign-in that would silently vanish at the next start is no sign-in
  // (unless another sign-in or a sign-out took its place meanwhile).
  {
    std::lock_guard lock(mu);
    if (accountDoc == doc) accountDoc.reset();
  }
  (void)saveAccount();
  return signInNotSaved;
}

std::optional<std::string> login(const std::string& username, const std::string& password) {
  ApiResult answer = api("/api/login", json{{"username", username}, {"password", password}}, "");
  if (answer.status == 0) return "Could not reach the server. Check your internet and try again.";
  const json& doc = answer.doc ? *answer.doc : json::object();
  if (answer.status == 200) {
    if (auto failure = storeSignIn(doc)) return failure;
    logf("Logged in as %s (saved for next time).", username.c_str());
    return std::nullopt;
  }
  std::string error = str(doc, "error");
  if (!error.empty() && error.find("wrong") != std::string::npos)
    return "Unknown username. Check it and try again.";
  if (!error.empty()) return error;
  return "login failed (" + std::to_string(answer.status) + ")";
}

std::optional<std::string> currentTokenLocked() {
  if (!accountDoc) return std::nullopt;
  return str(*accountDoc, "token");
}

// Applies a refresh answer under `mu`; true when the stored sign-in changed.
static bool applyRefresh(const ApiResult& answer, const std::string& token, bool& revoked);

void refreshAccount() {
  std::optional<std::string> token;
  {
    std::lock_guard lock(mu);
    token = currentTokenLocked();
  }
  if (!token) return;
  ApiResult answer = api("/api/config", std::nullopt, *token);
  if (answer.status == 0) return;

  bool revoked = false;
  // A refresh that can't be stored is fetched again next time.
  if (applyRefresh(answer, *token, revoked)) (void)saveAccount();
  if (revoked) signInRevoked(*token, answer.doc);
}

std::string refusalReason(const std::optional<json>& answer) {
  std::string text = answer ? str(*answer, "error") : "";
  // The reason is a line of the log and of a notice: no control characters.
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  text = trimmed(text);
  if (text.empty()) return signInExpired;
  // Framed as the service's words: a terse text ("expired") still reads as
  // the end of the sign-in, and a long one as what the service said.
  text = std::string(signInEndedBy) + text;
  if (text.size() <= refusalReasonLimit) return text;
  // The parser let only valid UTF-8 through: stepping back over
  // continuation bytes lands on the start of a character.
  const std::string ellipsis = "\xE2\x80\xA6";  // …
  size_t cut = refusalReasonLimit - ellipsis.size();
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return trimmed(text.substr(0, cut)) + ellipsis;
}

std::function<void(const std::string& token, const std::string& reason)>& signInEnding() {
  static std::function<void(const std::string&, const std::string&)> ending =
      [](const std::string& token, const std::string& reason) {
        if (forgetSignIn(token, reason).forgot) logf("%s", reason.c_str());
      };
  return ending;
}

void signInRevoked(const std::string& token, const std::optional<json>& answer) {
  signInEnding()(token, refusalReason(answer));
}

Forgotten forgetSignIn(const std::optional<std::string>& token, const std::string& reason) {
  {
    std::lock_guard lock(mu);
    if (token && currentTokenLocked() != token) return Forgotten{false, true};
    accountDoc.reset();
    routeList.clear();
    dailyUsage.reset();
    selection = json{{"t", "auto"}};
    signOutReason = reason;
  }
  return Forgotten{true, saveAccount()};
}

static bool applyRefresh(const ApiResult& answer, const std::string& token, bool& revoked) {
  const json& doc = answer.doc ? *answer.doc : json::object();
  std::lock_guard lock(mu);
  // Signed out, or signed in to another account, while the call waited: the
  // answer belongs to a sign-in that no longer exists.
  if (currentTokenLocked() != token) return false;
  if (answer.status == 200) {
    // New exit keys make every listed route stale: the next connect searches.
    if ((*accountDoc)["config"] != member(doc, "config")) routeList.clear();
    (*accountDoc)["account"] = member(doc, "account");
    (*accountDoc)["config"] = member(doc, "config");
    return true;
  }
  if (answer.status == 403 && !member(doc, "account").is_null()) {
    (*accountDoc)["account"] = member(doc, "account");
    return true;
  }
  if (answer.status == 401) revoked = true;
  return false;
}

}  // namespace quorrel
