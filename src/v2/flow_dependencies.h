#pragma once
// The flows' dependencies: the operations of other subsystems that the v2
// flows and actions call, gathered in one table so that tests can drive every
// path of the flows with fakes. They point at the real operations; the shipped agent never changes
// them. Replace entries only while no flow or action is running.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/route.h"
#include "directory/account_api.h"

namespace quorrel {

struct FlowDependencies {
  std::function<std::vector<RouteRef>()> findRoutes;
  std::function<void(RouteRef)> connect;
  std::function<void(bool logIt)> disconnect;
  // The connection lost without the user asking (loseConnection).
  std::function<void()> lose;
  std::function<bool(RouteRef)> switchRoute;
  std::function<bool()> verify;
  std::function<void(const std::string& id)> retest;
  std::function<std::optional<std::string>(const std::string&, const std::string&)> login;
  std::function<ApiResult(const std::string&, const std::optional<json>&, const std::string&)> api;
  std::function<void()> refreshAccount;
  std::function<void()> fetchDaily;
};

FlowDependencies& flowDependencies();
// The table as the shipped agent has it.
FlowDependencies realFlowDependencies();

}  // namespace quorrel
