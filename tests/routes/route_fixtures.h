#pragma once
// A fresh data folder per test with the shared state reset, and helpers that
// put a server list and a signed-in account in place.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "core/embedded.h"
#include "core/files.h"
#include "core/json.h"
#include "core/state.h"
#include "support/temp_dir.h"

namespace quorrel::test {

class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetSharedState();
    dataDir = folder_.path();
    exeDir = folder_.path();
  }
  void TearDown() override {
    resetSharedState();
    dataDir.clear();
    exeDir.clear();
  }

  // Stores a list with these exits one version above the built-in one, so
  // that publicList() returns it.
  void useExits(const json& exits) {
    double builtin = num(parseObject(embedded::builtinList).value_or(json::object()), "version");
    json list = {{"version", builtin + 1}, {"api", json::array()}, {"entries", json::array()},
                 {"exits", exits}};
    ASSERT_TRUE(writeFileAtomic(dataPath("servers.json"), writeCompact(list)));
  }
  void signIn(const json& account) {
    std::lock_guard guard(mu);
    accountDoc = account;
  }

  TempDir folder_;
};

}  // namespace quorrel::test
