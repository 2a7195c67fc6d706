/*
 * Fills the table with lambdas that forward to the real operations and keeps one shared copy,
 * which the flows look up again for each step, so a replaced entry takes effect at the next
 * lookup.
 */
#include "v2/flow_dependencies.h"

#include "connection/connection.h"
#include "directory/account.h"
#include "routes/search.h"
#include "v2/daily_usage.h"
#include "v2/retest.h"

namespace quorrel {

FlowDependencies realFlowDependencies() {
  FlowDependencies steps;
  steps.findRoutes = [] { return quorrel::findRoutes(); };
  // Moves only the lambda's own copy: connectFor still compares its route with `activeRoute`
  // afterwards.
  steps.connect = [](RouteRef route) { quorrel::connect(std::move(route)); };
  steps.disconnect = [](bool logIt) { quorrel::disconnect(logIt); };
  steps.lose = [] { quorrel::loseConnection(); };
  steps.switchRoute = [](RouteRef route) { return quorrel::switchRoute(std::move(route)); };
  steps.verify = [] { return quorrel::v2verify(); };
  steps.retest = [](const std::string& id) { quorrel::v2retest(id); };
  steps.login = [](const std::string& u, const std::string& p) { return quorrel::login(u, p); };
  steps.api = [](const std::string& path, const std::optional<json>& body,
                 const std::string& token) { return quorrel::api(path, body, token); };
  steps.refreshAccount = [] { quorrel::refreshAccount(); };
  steps.fetchDaily = [] { quorrel::v2fetchDaily(); };
  return steps;
}

FlowDependencies& flowDependencies() {
  // Built once, on the first call, even when threads race; access to the entries afterwards has no
  // lock.
  static FlowDependencies steps = realFlowDependencies();
  return steps;
}

}  // namespace quorrel
