#include "v2/daily_usage.h"

#include <optional>
#include <string>

#include "core/state.h"
#include "directory/account.h"
#include "directory/account_api.h"

namespace quorrel {

void v2fetchDaily() {
  std::optional<std::string> token;
  {
    std::lock_guard lock(mu);
    if (!accountDoc) return;
    token = str(*accountDoc, "token");
  }
  ApiResult answer = api("/api/me", std::nullopt, *token);
  if (answer.status == 401) {
    signInRevoked(*token, answer.doc);
    return;
  }
  if (answer.status != 200 || !answer.doc) return;
  const json& daily = member(*answer.doc, "daily");
  if (!daily.is_array()) return;

  std::lock_guard lock(mu);
  // A sign-out or another sign-in while the call waited makes the figures stale.
  if (!accountDoc || str(*accountDoc, "token") != *token) return;
  dailyUsage = daily;
}

}  // namespace quorrel
