#include "control/legacy.h"

namespace quorrel {

void legacyRoutes(PathTable& table) {
  // The legacy interface's documents and actions are not built yet: each row
  // answers an empty object (guarded rows through the guard).
  table.add("/state", [](const HttpRequest&, HttpResponse& res) {
    writeJSON(res, json::object());
  });
  auto empty = [](const HttpRequest&) { return json::object(); };
  for (const char* path : {"/login", "/power", "/country", "/use", "/logout", "/quit"})
    table.add(path, guard(empty));
}

}  // namespace quorrel
