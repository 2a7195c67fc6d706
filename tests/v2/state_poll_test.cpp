// "/v2/state" under many polls at once: polls that arrive together share a
// build of the document, and none may be answered with a document built
// before it arrived.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "control/server.h"
#include "core/log.h"
#include "support/temp_dir.h"
#include "v2/routes.h"

namespace quorrel {
namespace {

std::string poll(const Handler& handler) {
  HttpRequest req;
  req.method = "GET";
  req.path = "/v2/state";
  HttpResponse res;
  handler(req, res);
  EXPECT_EQ(res.status, 200);
  return res.body;
}

TEST(StatePoll, EveryAnswerShowsTheChangesMadeBeforeItsRequest) {
  test::TempHome home;
  PathTable table;
  v2routes(table);
  const Handler* handler = table.match("/v2/state");
  ASSERT_TRUE(handler);

  // Pollers keep a build under way nearly all the time, so the checked
  // polls below mostly arrive while a document is being built.
  std::atomic<bool> stop{false};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 6; ++i)
    pollers.emplace_back([&] {
      while (!stop) poll(*handler);
    });
  for (int i = 0; i < 200; ++i) {
    const std::string mark = "mark " + std::to_string(i);
    logf("%s", mark.c_str());
    std::string body = poll(*handler);
    ASSERT_NE(body.find(mark), std::string::npos) << "poll " << i << " missed the change before it";
  }
  stop = true;
  for (auto& t : pollers) t.join();
}

}  // namespace
}  // namespace quorrel
