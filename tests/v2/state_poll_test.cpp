// "/v2/state" under many polls at once: polls that arrive together share a
// build of the document, and none may be answered with a document built
// before it arrived. And a poll reads no stored file unless one changed.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "control/server.h"
#include "core/files.h"
#include "core/log.h"
#include "core/state.h"
#include "support/search_fixture.h"
#include "support/temp_dir.h"
#include "v2/legacy.h"
#include "v2/routes.h"

namespace quorrel {
namespace {

HttpResponse answer(const Handler& handler, const std::string& tag = "") {
  HttpRequest req;
  req.method = "GET";
  req.path = "/v2/state";
  if (!tag.empty()) req.headers.emplace_back("If-None-Match", tag);
  HttpResponse res;
  handler(req, res);
  return res;
}

std::string poll(const Handler& handler) {
  HttpResponse res = answer(handler);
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

// An unchanged state is not built again, and a poll that sends the tag of
// the document it has gets "304 Not Modified" and no document; any change
// (of the shared state or of a setting file) makes a new document and tag.
TEST(StatePoll, AnUnchangedStateIsAnsweredWithItsTagAndWithoutABuild) {
  test::TempHome home;
  PathTable table;
  v2routes(table);
  const Handler* handler = table.match("/v2/state");
  ASSERT_TRUE(handler);

  HttpResponse first = answer(*handler);
  ASSERT_EQ(first.status, 200);
  const std::string tag = first.header("ETag");
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(first.header("Cache-Control"), "no-store");
  {
    ReadingState reading;  // a look that changes nothing
  }
  HttpResponse again = answer(*handler);
  EXPECT_EQ(again.header("ETag"), tag) << "built again though nothing changed";
  EXPECT_EQ(again.body, first.body);

  HttpResponse unchanged = answer(*handler, tag);
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_TRUE(unchanged.body.empty());
  EXPECT_EQ(unchanged.header("ETag"), tag);
  EXPECT_EQ(unchanged.header("Cache-Control"), "no-store");
  EXPECT_EQ(answer(*handler, "\"some other\"").status, 200);

  struct Change {
    const char* name;
    std::function<void()> make;
    const char* shows;
  } changes[] = {
      {"a log line", [] { logf("a new line"); }, "a new line"},
      {"a state variable", [] {
         std::lock_guard lock(mu);
         failMessage = "Something failed";
       }, "Something failed"},
      {"the autoconnect file", [] {
         ASSERT_TRUE(test::writeTextFile(dataPath("autoconnect.txt"), "0", 0600));
       }, "\"autoconnect\":false"},
  };
  std::string previous = tag;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    c.make();
    HttpResponse changed = answer(*handler, previous);
    EXPECT_EQ(changed.status, 200);
    EXPECT_NE(changed.header("ETag"), previous);
    EXPECT_NE(changed.body.find(c.shows), std::string::npos) << changed.body;
    previous = changed.header("ETag");
  }
}

// Read system calls this process has made so far (Linux's own count).
long readCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long value = 0;
  while (io >> key >> value)
    if (key == "syscr:") return value;
  return -1;
}

std::string listWith(const std::string& exitCountry) {
  return writeCompact(json{{"version", test::builtinVersion() + 1},
                           {"exits", json::array({json{{"name", "Exit 1"},
                                                       {"country", exitCountry}}})}});
}

TEST(StatePoll, PollsReadNoStoredFileUntilOneChanges) {
  test::TempHome home;
  ASSERT_TRUE(writeFileAtomic(dataPath("servers.json"), listWith("Finland")));
  ASSERT_TRUE(writeFileAtomic(dataPath("autoconnect.txt"), "0"));
  ASSERT_TRUE(writeFileAtomic(dataPath("country.txt"), "Finland"));
  PathTable table;
  v2routes(table);
  const Handler* handler = table.match("/v2/state");
  ASSERT_TRUE(handler);
  auto v2 = [&] { return *parseObject(poll(*handler)); };
  EXPECT_EQ(v2()["settings"]["autoconnect"], false);
  EXPECT_EQ(stateJSON()["countries"], json::array({"Finland"}));

  ASSERT_GE(readCalls(), 0) << "no read count on this system";
  const long before = readCalls();
  for (int i = 0; i < 50; ++i) {
    (void)v2();
    (void)stateJSON();
  }
  // Reading the count itself takes a few.
  EXPECT_LE(readCalls() - before, 6) << "100 polls read stored files";

  // The agent's own write of a setting shows at the next poll, and so does
  // a file changed in place by someone else, or replaced.
  ASSERT_TRUE(writeFileAtomic(dataPath("autoconnect.txt"), "1"));
  EXPECT_EQ(v2()["settings"]["autoconnect"], true);
  ASSERT_TRUE(test::writeTextFile(dataPath("country.txt"), "France", 0600));
  EXPECT_EQ(stateJSON()["country"], "France");
  ASSERT_TRUE(test::writeTextFile(dataPath("servers.json"), listWith("Greece"), 0600));
  EXPECT_EQ(stateJSON()["countries"], json::array({"Greece"}));
}

}  // namespace
}  // namespace quorrel
