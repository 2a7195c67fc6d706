// The "Open at login" setting and its offer through the control server's
// real path table: the state keys, the two setting keys, and what each
// writes. This test program runs outside any bundle, so the login item
// names the program itself; where a bundle's launcher is named and where
// the setting is refused is the real agent's test
// (tests/app/start_at_login_serial_test.cpp).
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/path_table.h"
#include "control/server.h"
#include "core/files.h"
#include "platform/login_item.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "v2/open_at_login.h"

namespace quorrel {
namespace {

class OpenAtLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.start(buildPathTable(), 0)) FAIL() << "control server did not start";
  }
  json post(const std::string& path, const json& body = json::object()) {
    httplib::Client client("127.0.0.1", server_.port());
    client.set_read_timeout(std::chrono::seconds(30));
    auto res = client.Post(path, {{"X-Quorrel", "1"}}, writeCompact(body), "application/json");
    if (!res || res->status != 200) {
      ADD_FAILURE() << "no answer from " << path;
      return nullptr;
    }
    return parseJSON(res->body).value_or(json(nullptr));
  }
  json settings() { return post("/v2/state")["settings"]; }
  std::string entry() const {
    return home.home() + "/.config/autostart/app.quorrel.mac.login.desktop";
  }

  test::TempHome home;

 private:
  ControlServer server_;
};

TEST_F(OpenAtLoginTest, BothAreOffUntilTheUserChooses) {
  const json s = settings();
  EXPECT_EQ(s.value("openAtLogin", true), false) << s;
  EXPECT_EQ(s.value("openAtLoginOffered", true), false) << s;
}

TEST_F(OpenAtLoginTest, TheSettingWritesAndRemovesTheLoginItemAndAnswersTheOffer) {
  EXPECT_EQ(post("/v2/setting", json{{"k", "openAtLogin"}, {"v", true}}), json::object());
  EXPECT_EQ(readFile(entry()), platform::autostartEntryText(platform::executablePath()));
  EXPECT_EQ(loginProgram(), platform::executablePath());
  json s = settings();
  EXPECT_EQ(s.value("openAtLogin", false), true) << s;
  EXPECT_EQ(s.value("openAtLoginOffered", false), true) << s;
  struct stat info {};
  ASSERT_EQ(::stat(dataPath("openatlogin-offered.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The setting is the file: one removed behind the agent's back reads off.
  ASSERT_EQ(::unlink(entry().c_str()), 0);
  EXPECT_EQ(settings().value("openAtLogin", true), false);
  EXPECT_EQ(post("/v2/setting", json{{"k", "openAtLogin"}, {"v", true}}), json::object());
  EXPECT_EQ(post("/v2/setting", json{{"k", "openAtLogin"}, {"v", false}}), json::object());
  EXPECT_FALSE(std::filesystem::exists(entry()));
  s = settings();
  EXPECT_EQ(s.value("openAtLogin", true), false) << s;
  EXPECT_EQ(s.value("openAtLoginOffered", false), true) << s;

  // Turning it off in Settings answers a pending offer too.
  ASSERT_EQ(::unlink(dataPath("openatlogin-offered.txt").c_str()), 0);
  EXPECT_EQ(settings().value("openAtLoginOffered", true), false);
  EXPECT_EQ(post("/v2/setting", json{{"k", "openAtLogin"}, {"v", false}}), json::object());
  EXPECT_EQ(settings().value("openAtLoginOffered", false), true);
}

TEST_F(OpenAtLoginTest, NotNowAnswersTheOfferAndTurnsNothingOn) {
  EXPECT_EQ(post("/v2/setting", json{{"k", "openAtLoginOffered"}, {"v", true}}), json::object());
  EXPECT_EQ(readFile(dataPath("openatlogin-offered.txt")), "1");
  const json s = settings();
  EXPECT_EQ(s.value("openAtLoginOffered", false), true) << s;
  EXPECT_EQ(s.value("openAtLogin", true), false) << s;
  EXPECT_FALSE(std::filesystem::exists(entry()));
}

TEST_F(OpenAtLoginTest, ALoginItemThatCannotBeWrittenIsAnErrorAndStaysOff) {
  ASSERT_TRUE(std::filesystem::create_directory(home.home() + "/.config"));
  ASSERT_TRUE(writeFileAtomic(home.home() + "/.config/autostart", "not a folder"));
  const json answer = post("/v2/setting", json{{"k", "openAtLogin"}, {"v", true}});
  ASSERT_TRUE(answer.is_object() && answer.contains("error")) << answer;
  EXPECT_NE(answer["error"].get<std::string>().find("~/.config/autostart"), std::string::npos)
      << answer;
  const json s = settings();
  EXPECT_EQ(s.value("openAtLogin", true), false) << s;
  // The user did answer: the offer is not made again.
  EXPECT_EQ(s.value("openAtLoginOffered", false), true) << s;
}

}  // namespace
}  // namespace quorrel
