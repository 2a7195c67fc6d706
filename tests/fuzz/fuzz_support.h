#pragma once
// What the fuzz targets share: a check that stops the run with a readable
// reason (libFuzzer keeps the input that caused it), and a private data
// folder so the targets can use the agent's real file paths.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"

namespace quorrel::fuzz {

// Stops the run when `ok` is false; a fuzz target's finding is an abort.
inline void require(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "fuzz check failed: %s\n", what);
  abort();
}

// A fresh temporary folder, made once per process.
const std::string& scratchFolder();
// Points the agent's data folder into `scratchFolder()` (once per process),
// so the targets use the real file paths and never the user's own files.
void useScratchDataFolder();
// A signed-in account holding keys for the exits of the built-in list, as
// the account API answers a sign-in.
json signInAnswer();

// The part of `data` before the first `separator` and the part after it
// (everything and "" when there is none): two documents in one input.
inline std::pair<std::string_view, std::string_view> splitInput(std::string_view data,
                                                               std::string_view separator) {
  size_t at = data.find(separator);
  if (at == std::string_view::npos) return {data, {}};
  return {data.substr(0, at), data.substr(at + separator.size())};
}

}  // namespace quorrel::fuzz
