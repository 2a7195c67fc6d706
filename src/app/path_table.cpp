/*
 * Gathers the page handlers and the paths added by v2routes and legacyRoutes into one table,
 * returned by value.
 */
#include "app/path_table.h"

#include "control/pages.h"
#include "v2/legacy.h"
#include "v2/routes.h"

namespace quorrel {

PathTable buildPathTable() {
  PathTable table;
  table.add("/", mainPageHandler);
  table.add("/old", oldPageHandler);
  v2routes(table);
  legacyRoutes(table);
  return table;
}

}  // namespace quorrel
