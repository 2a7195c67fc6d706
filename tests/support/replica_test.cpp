/*
 * Runs the replica script once for the suite and keeps the outcome, which SetUp asserts first
 * because a fatal failure there skips the test body.
 */
#include "support/replica_test.h"

#include "platform/process.h"
#include "support/replica_client.h"

namespace quorrel::test {

void ReplicaTest::SetUpTestSuite() { replicaUp_ = runCommand(replicaScript(), {"ensure"}).status == 0; }

void ReplicaTest::SetUp() {
  ASSERT_TRUE(replicaUp_) << "the replica did not start; see /tmp/quorrel-replica/replica.log";
  replicaAdmin("/reset");
}

void ReplicaTest::TearDown() { replicaAdmin("/reset"); }

}  // namespace quorrel::test
