// One plain HTTP GET from a relay: exact bytes, status errors, time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/state.h"
#include "core/timings.h"
#include "net/curl_easy.h"
#include "net/http_get.h"
#include "support/tls_fixture.h"

namespace quorrel::test {
namespace {

using namespace std::chrono_literals;

// Each test gets a relay of its own on 127.0.4.1. The handlers are registered before the start,
// and a failed start is a fatal failure in SetUp, so the test body does not run. The order of the
// fields matters: bytes is built before relay and destroyed after it, because the /bytes handler
// reads it through this.
class HttpGet : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.server().Get("/bytes", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(bytes, "application/octet-stream");
    });
    relay.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1500ms);
      res.set_content("late", "text/plain");
    });
    relay.server().Get("/gone", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    relay.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(5000, 'x'), "application/octet-stream");
    });
    // No declared length: the limit must hold while receiving.
    relay.server().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t offset, httplib::DataSink& sink) {
                                         std::string chunk(1000, 'y');
                                         // Returning false ends the transfer once 64 MiB have gone
                                         // out, so a client that ignored its limit would still
                                         // finish. With the limit of 4096 used below, the fifth
                                         // chunk of 1000 bytes already crosses it.
                                         if (offset > (64u << 20)) return false;
                                         return sink.write(chunk.data(), chunk.size());
                                       });
    });
    ASSERT_TRUE(relay.start("127.0.4.1"));
  }

  static constexpr char raw[] = "{\r\n \"a\": 1\r\n}\0\xff";
  // The explicit length keeps the embedded null and drops only the literal's own terminator: 15
  // bytes, where building from the pointer alone would stop at 13.
  const std::string bytes = std::string(raw, sizeof raw - 1);
  LoopbackServer relay;
};

TEST_F(HttpGet, ReturnsTheBodyByteForByte) {
  HttpGetResult got = httpGet(relay.url() + "/bytes", 4s, timings().maxDocument);
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.body, bytes);
}

TEST_F(HttpGet, AStatusOtherThan200IsAnError) {
  HttpGetResult got = httpGet(relay.url() + "/gone", 4s, timings().maxDocument);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.error, "http 404");
  // The relay did send "not here"; the text of an error page must not reach the caller as an
  // answer.
  EXPECT_TRUE(got.body.empty());
}

TEST_F(HttpGet, GivesUpAtTheTimeOut) {
  auto start = std::chrono::steady_clock::now();
  HttpGetResult got = httpGet(relay.url() + "/slow", 300ms, timings().maxDocument);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(got.ok);
  EXPECT_FALSE(got.error.empty());
  // The bound lies between the 300 ms limit and the 1500 ms the handler sleeps, so a get that
  // waited for the answer would fail here.
  EXPECT_LT(took, 1200ms);
}

TEST_F(HttpGet, AnswersAboveTheLimitFailWithALogLine) {
  for (const char* path : {"/big", "/endless"}) {
    SCOPED_TRACE(path);
    {
      // The block gives up mu before httpGet runs, since the expected line is added to logLines
      // during that call. Clearing in each round keeps the count at 1 for the second path too.
      std::lock_guard lock(mu);
      logLines.clear();
    }
    HttpGetResult got = httpGet(relay.url() + path, 4s, 4096);
    EXPECT_FALSE(got.ok);
    EXPECT_TRUE(got.body.empty());
    EXPECT_EQ(got.error, "answer larger than 4096 bytes");
    std::lock_guard lock(mu);
    ASSERT_EQ(logLines.size(), 1u);
    EXPECT_NE(logLines.front().find("larger than 4096 bytes"), std::string::npos);
  }
  // At the limit exactly, the answer is whole.
  HttpGetResult fits = httpGet(relay.url() + "/big", 4s, 5000);
  EXPECT_TRUE(fits.ok);
  EXPECT_EQ(fits.body.size(), 5000u);
}

TEST_F(HttpGet, ARefusedConnectionIsAnError) {
  HttpGetResult got = httpGet("http://127.0.4.2:1/bytes", 4s, timings().maxDocument);
  EXPECT_FALSE(got.ok);
  EXPECT_FALSE(got.error.empty());
}

}  // namespace
}  // namespace quorrel::test
