#pragma once
// Everything the agent derives from the server list it holds and the
// signed-in account: exits with keys, countries, the search's routes and
// their probe configuration, both state documents. The list, report and
// account targets run these after storing their input, so each input
// reaches every reader of what it changed.
#include <string>

#include "core/json.h"
#include "routes/search_candidates.h"

namespace quorrel::fuzz {

// Runs every reader over the stored list, the account and `reports`; a
// reader may refuse what it reads but must not crash or write a document
// that does not read back.
void readEverything(const json& list, const ReportTable& reports);

}  // namespace quorrel::fuzz
