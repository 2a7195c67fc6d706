#pragma once
// The signed server list: the stored copy in the data folder, else the
// built-in one.
#include <memory>
#include <string_view>

#include "core/json.h"

namespace quorrel {

// The server list in use: the stored copy when it is newer than the built-in
// one, else the built-in one; never fails. Read and parsed again only when
// the stored file changed, so it is cheap enough for every poll. Not under
// `mu` (may read the file).
std::shared_ptr<const json> currentList();
// A copy of it, for callers that change or keep their own.
json publicList();
// True only when `signature` is a valid signature of `data` under the
// built-in list-signing key. Pure computation; callable anywhere.
bool signatureOK(std::string_view data, std::string_view signature);

}  // namespace quorrel
