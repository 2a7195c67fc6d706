#include "v2/routes.h"

namespace quorrel {

Handler v2post(std::function<json(const json&)> handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    if (!guardAdmits(req)) {
      refuse(res);
      return;
    }
    writeJSON(res, handler(firstObject(req.body)));
  };
}

void v2routes(PathTable& table) {
  // The state document and the actions are not built yet: each row answers an
  // empty object (the actions through the guard).
  table.add("/v2/state", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    writeJSON(res, json::object());
  });
  auto empty = [](const json&) { return json::object(); };
  for (const char* path : {"/v2/login", "/v2/loginSub", "/v2/connect", "/v2/disconnect",
                           "/v2/refresh", "/v2/retest", "/v2/setting", "/v2/logout"})
    table.add(path, v2post(empty));
}

}  // namespace quorrel
