// The account API's answer to a sign-in or a refresh: kept as the stored
// sign-in, written to "account.json", read back at the next start, and read
// by everything that shows or uses the account.
#include <stdint.h>

#include <mutex>
#include <string_view>

#include "core/state.h"
#include "directory/account.h"
#include "directory/server_list.h"
#include "fuzz_support.h"
#include "list_consumers.h"

using namespace quorrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::useScratchDataFolder();
  auto answer = parseObject(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer) return 0;
  fuzz::require(!storeSignIn(*answer).has_value(), "the sign-in is saved");
  fuzz::readEverything(publicList(), {});

  // What was saved is what the next start reads.
  std::optional<json> kept;
  {
    std::lock_guard lock(mu);
    kept = accountDoc;
    accountDoc.reset();
  }
  loadAccount();
  {
    std::lock_guard lock(mu);
    fuzz::require(accountDoc.has_value() && kept.has_value() && *accountDoc == *kept,
                  "the saved sign-in reads back as it was kept");
    accountDoc.reset();
  }
  fuzz::require(saveAccount(), "the sign-out is saved");
  return 0;
}
