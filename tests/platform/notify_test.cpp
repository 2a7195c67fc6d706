// The Linux notifier against a real session bus: a private dbus-daemon with
// a recording notification service, reached through the real gdbus.
#include <gtest/gtest.h>

#include <string>

#include "platform/notify.h"
#include "support/notification_bus.h"

namespace quorrel {
namespace {

// gdbus reads each argument of a call as GVariant text and its own options
// from anywhere on the line: texts that mean something to either must
// still arrive as the very same text.
TEST(ShowNotification, HostileTextsArriveAsTheyAre) {
  test::NotificationBus bus;
  ASSERT_TRUE(bus.ready());
  struct Case {
    std::string given;
    std::string shown;
  };
  const Case cases[] = {
      {"Connection lost", "Connection lost"},
      {"\"quoted\"", "\"quoted\""},
      {"'single'", "'single'"},
      {"back\\slash \\\" \\n \\u0041", "back\\slash \\\" \\n \\u0041"},
      {"@s 'other'", "@s 'other'"},
      {"\", \"injected", "\", \"injected"},
      {"--help", "--help"},
      {"-1", "-1"},
      {"uint32 7", "uint32 7"},
      {"<b>[1, 2]</b> {'a': <1>}", "<b>[1, 2]</b> {'a': <1>}"},
      {"line\nbreak\ttab", "line\nbreak\ttab"},
      {"%s %n $(id) `id`", "%s %n $(id) `id`"},
      {"Zürich ✓ 🙂", "Zürich ✓ 🙂"},
      {"cut \xff\xfe off", "cut \xef\xbf\xbd\xef\xbf\xbd off"},
      {"", ""},
  };
  size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(platform::showNotification(c.given, "body: " + c.given), "");
    const auto shown = bus.shown();
    ASSERT_EQ(shown.size(), ++count);
    EXPECT_EQ(shown.back()["app"], "Quorrel");
    EXPECT_EQ(shown.back()["title"], c.shown);
    EXPECT_EQ(shown.back()["body"], "body: " + c.shown);
    EXPECT_EQ(shown.back()["replaces"], 0);
    EXPECT_EQ(shown.back()["actions"], json::array());
    EXPECT_EQ(shown.back()["timeout"], -1);
  }
}

// No service on the bus, or no gdbus at all: a failure the caller can log,
// not a hang.
TEST(ShowNotification, SaysWhyNothingWasShown) {
  test::NotificationBus bus(false);
  ASSERT_TRUE(bus.ready());
  EXPECT_NE(platform::showNotification("Update ready", "text"), "");
  const std::string saved = platform::gdbusPath();
  platform::gdbusPath() = "/nonexistent/gdbus";
  const std::string failure = platform::showNotification("Update ready", "text");
  platform::gdbusPath() = saved;
  EXPECT_NE(failure.find("/nonexistent/gdbus"), std::string::npos) << failure;
}

}  // namespace
}  // namespace quorrel
