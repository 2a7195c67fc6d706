#pragma once
// Reading what the recording stand-ins (tests/programs/recording_tool,
// fake_osascript) wrote: one JSON document per line.
#include <string>
#include <vector>

#include "core/json.h"

namespace quorrel::test {

// Every document of the record at `path`, in order; lines that are not JSON
// are skipped, a missing file is no line.
std::vector<json> recordLines(const std::string& path);

// The arguments ("args") of each call in the record at `path`, in order.
std::vector<std::vector<std::string>> recordedArgs(const std::string& path);

}  // namespace quorrel::test
