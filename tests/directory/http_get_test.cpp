// One plain HTTP GET from a relay: exact bytes, status errors, time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "directory/http_get.h"
#include "support/tls_fixture.h"

namespace quorrel::test {
namespace {

using namespace std::chrono_literals;

// A loopback server plays the relay with three routes: exact bytes, a late answer and a 404. Each
// test makes one httpGet() call and checks that either the body arrives whole or the call fails
// with an error text.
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
    ASSERT_TRUE(relay.start("127.0.4.1"));
  }

  static constexpr char raw[] = "{\r\n \"a\": 1\r\n}\0\xff";
  // The explicit length keeps the NUL inside: sizeof is 16 with the closing NUL, so 15 bytes are
  // copied. Built from the bare pointer, the string would stop after 13.
  const std::string bytes = std::string(raw, sizeof raw - 1);
  LoopbackServer relay;
};

TEST_F(HttpGet, ReturnsTheBodyByteForByte) {
  HttpGetResult got = httpGet(relay.url() + "/bytes", 4s);
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.body, bytes);
}

TEST_F(HttpGet, AStatusOtherThan200IsAnError) {
  HttpGetResult got = httpGet(relay.url() + "/gone", 4s);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.error, "http 404");
  // The relay did send "not here", but an error page must not pass for content.
  EXPECT_TRUE(got.body.empty());
}

TEST_F(HttpGet, GivesUpAtTheTimeOut) {
  auto start = std::chrono::steady_clock::now();
  HttpGetResult got = httpGet(relay.url() + "/slow", 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(got.ok);
  EXPECT_FALSE(got.error.empty());
  // The bound lies below the relay's 1500 ms delay, so waiting for the answer cannot pass, and
  // leaves 900 ms of slack above the time-out.
  EXPECT_LT(took, 1200ms);
}

TEST_F(HttpGet, ARefusedConnectionIsAnError) {
  HttpGetResult got = httpGet("http://127.0.4.2:1/bytes", 4s);
  EXPECT_FALSE(got.ok);
  EXPECT_FALSE(got.error.empty());
}

}  // namespace
}  // namespace quorrel::test
