#pragma once
// The fixture of tests that use the suite's local replica: the replica runs
// (started once per test program when ctest has not started it) and its
// faults are cleared before and after every test.
#include <gtest/gtest.h>

namespace quorrel::test {

class ReplicaTest : public ::testing::Test {
 protected:
  // Blocks until the replica serves (the replica script's own limit).
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

 private:
  static inline bool replicaUp_ = false;
};

}  // namespace quorrel::test
