#include "v2/routes.h"

#include "v2/actions.h"
#include "v2/state_doc.h"

namespace quorrel {

GuardedHandler v2post(std::function<json(const json&)> handler) {
  return {[handler = std::move(handler)](const HttpRequest& req, HttpResponse& res) {
    if (!guardAdmits(req)) {
      refuse(res);
      return;
    }
    writeJSON(res, handler(firstObject(req.body)));
  }};
}

void v2routes(PathTable& table) {
  table.add("/v2/state", [](const HttpRequest&, HttpResponse& res) {
    res.setHeader("Cache-Control", "no-store");
    // Built under `mu`, written after it is released.
    json doc = v2state();
    writeJSON(res, doc);
  });
  table.add("/v2/login", v2post(loginAction));
  table.add("/v2/loginSub", v2post(loginSubAction));
  table.add("/v2/connect", v2post(connectAction));
  table.add("/v2/disconnect", v2post(disconnectAction));
  table.add("/v2/refresh", v2post(refreshAction));
  table.add("/v2/retest", v2post(retestAction));
  table.add("/v2/setting", v2post(settingAction));
  table.add("/v2/logout", v2post(logoutAction));
}

}  // namespace quorrel
