#pragma once
namespace quorrel {
// Fetches the account's per-day usage into `dailyUsage`.
void v2fetchDaily();
}  // namespace quorrel
