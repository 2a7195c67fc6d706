// The login items as written: the LaunchAgent property list and the XDG
// autostart entry, each read back by a real reader of its format (xmllint
// for the property list's XML, GLib's launcher for the entry) with paths
// that hold what both formats treat specially; and the write and removal
// under HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "core/files.h"
#include "platform/login_item.h"
#include "support/agent_process.h"
#include "support/temp_dir.h"

namespace quorrel {
namespace {

// A path with every character either format escapes, and a space.
const char* const hostileLauncher =
    R"(/Users/a b/Q&A <"it's"> 100%$`\/Quorrel.app/Contents/MacOS/Quorrel)";

// Paths that hold what the formats treat specially, one kind at a time and
// all at once.
const char* const specialPaths[] = {
    "/Applications/Quorrel.app/Contents/MacOS/Quorrel",
    "/Users/a b/Apps/Quorrel.app/Contents/MacOS/Quorrel",
    "/Users/x/Q&A/Quorrel",
    "/Users/x/<b>/Quorrel",
    "/Users/x/say \"hi\"/it's/Quorrel",
    "/Users/x/100%/%f %U %%/Quorrel",
    "/Users/x/$HOME/`id`/a\\b/Quorrel",
    "/Users/x/Prüfung ✓/Quorrel",
    hostileLauncher,
};

// A shell command's standard output; nullopt when it could not be run or
// failed.
std::optional<std::string> outputOf(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

bool haveProgram(const char* name) {
  return outputOf(std::string("command -v ") + name + " >/dev/null 2>&1").has_value();
}

unsigned permissionsOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(LaunchAgentText, IsTheExpectedPropertyListWithThePathEscaped) {
  EXPECT_EQ(platform::launchAgentText(hostileLauncher),
            R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key>
  <string>app.quorrel.mac.login</string>
  <key>ProgramArguments</key>
  <array>
    <string>/Users/a b/Q&amp;A &lt;&quot;it&apos;s&quot;&gt; 100%$`\/Quorrel.app/Contents/MacOS/Quorrel</string>
    <string>--at-login</string>
  </array>
  <key>RunAtLoad</key>
  <true/>
  <key>AbandonProcessGroup</key>
  <true/>
</dict>
</plist>
)");
}

// What launchd would read: the program and its one argument, started at
// load, and never kept alive (a Quit must stay a Quit).
TEST(LaunchAgentText, AnXmlReaderFindsTheProgramAndItsOneArgument) {
  if (!haveProgram("xmllint")) GTEST_SKIP() << "xmllint is not installed";
  test::TempDir dir;
  const std::string file = dir / "item.plist";
  // xmllint ends its answer with a line end of its own.
  auto ask = [&](const std::string& xpath) -> std::optional<std::string> {
    std::optional<std::string> out = outputOf("xmllint --nonet --xpath '" + xpath + "' '" + file + "'");
    if (out && !out->empty() && out->back() == '\n') out->pop_back();
    return out;
  };
  for (const char* path : specialPaths) {
    SCOPED_TRACE(path);
    const std::optional<std::string> text = platform::launchAgentText(path);
    ASSERT_TRUE(text);
    ASSERT_TRUE(writeFileAtomic(file, *text));
    EXPECT_EQ(ask("string(/plist/dict/key[.=\"Label\"]/following-sibling::*[1])"),
              "app.quorrel.mac.login");
    EXPECT_EQ(ask("count(/plist/dict/key[.=\"ProgramArguments\"]/following-sibling::*[1]/string)"), "2");
    EXPECT_EQ(ask("string(/plist/dict/key[.=\"ProgramArguments\"]/following-sibling::*[1]/string[1])"),
              path);
    EXPECT_EQ(ask("string(/plist/dict/key[.=\"ProgramArguments\"]/following-sibling::*[1]/string[2])"),
              "--at-login");
    EXPECT_EQ(ask("name(/plist/dict/key[.=\"RunAtLoad\"]/following-sibling::*[1])"), "true");
    EXPECT_EQ(ask("count(//key[.=\"KeepAlive\"])"), "0");
  }
}

TEST(AutostartEntryText, IsTheExpectedEntryWithThePathQuoted) {
  // Inside the quotes `"`, `$`, `` ` `` and `\` take a backslash, which the
  // value's own escaping doubles; `%` is doubled so it is no field code.
  EXPECT_EQ(platform::autostartEntryText(hostileLauncher),
            R"([Desktop Entry]
Type=Application
Name=Quorrel
Exec="/Users/a b/Q&A <\\"it's\\"> 100%%\\$\\`\\\\/Quorrel.app/Contents/MacOS/Quorrel" --at-login
Terminal=false
NoDisplay=true
)");
}

// GLib's launcher, what a desktop session starts autostart entries with,
// runs the program at a hostile path with the one argument. A path with
// `%` is left out: GLib looks for the program before it reads `%%` as `%`,
// so it refuses such an entry however it is written (the text test above
// holds it to the rules instead).
TEST(AutostartEntryText, GLibStartsTheProgramAtAHostilePathWithTheOneArgument) {
  if (!haveProgram("gio")) GTEST_SKIP() << "gio (GLib) is not installed";
  test::TempDir dir;
  const std::string folder = dir / R"(a b&c"d'$e`f\g <h> ü)";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  const std::string program = folder + "/Quorrel";
  const std::string record = dir / "record";
  ASSERT_TRUE(test::writeRecordingScript(program, record));
  const std::optional<std::string> text = platform::autostartEntryText(program);
  ASSERT_TRUE(text);
  const std::string entry = dir / "quorrel.desktop";
  ASSERT_TRUE(writeFileAtomic(entry, *text, 0644));
  ASSERT_TRUE(outputOf("env -i PATH=/usr/bin:/bin HOME='" + dir.path() + "' gio launch '" + entry +
                       "' 2>&1"))
      << "gio could not launch " << *text;
  // The launcher does not wait for the program.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!readFile(record) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(readFile(record), "--at-login\n");
}

// A path neither format can hold is refused, never written as another.
TEST(LoginItemText, APathWithAControlCharacterOrBrokenUtf8IsRefused) {
  for (const std::string path : {std::string("/Apps/a\nb/Quorrel"), std::string("/Apps/a\tb/Q"),
                                 std::string("/Apps/a\x01" "b/Q"), std::string("/Apps/\xff/Q"),
                                 std::string("/Apps/\xc3/Q"), std::string()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(platform::launchAgentText(path), std::nullopt);
    EXPECT_EQ(platform::autostartEntryText(path), std::nullopt);
  }
}

TEST(LoginItem, IsWrittenUnderHomeAndRemovedWhenTurnedOff) {
  test::TempHome home;
  const std::string entry = home.home() + "/.config/autostart/app.quorrel.mac.login.desktop";
  EXPECT_EQ(platform::loginItemPath(), entry);
  EXPECT_FALSE(platform::loginItemPresent());
  // Turning off what is not on is no failure.
  EXPECT_EQ(platform::setLoginItem(hostileLauncher, false), std::nullopt);

  EXPECT_EQ(platform::setLoginItem(hostileLauncher, true), std::nullopt);
  EXPECT_TRUE(platform::loginItemPresent());
  EXPECT_EQ(readFile(entry), platform::autostartEntryText(hostileLauncher));
  EXPECT_EQ(permissionsOf(entry), 0644u);
  EXPECT_EQ(permissionsOf(home.home() + "/.config/autostart"), 0700u);
  EXPECT_EQ(permissionsOf(home.home() + "/.config"), 0700u);

  // A later write replaces the whole entry (the app was moved).
  EXPECT_EQ(platform::setLoginItem("/Applications/Quorrel.app/Contents/MacOS/Quorrel", true),
            std::nullopt);
  EXPECT_EQ(readFile(entry),
            platform::autostartEntryText("/Applications/Quorrel.app/Contents/MacOS/Quorrel"));

  EXPECT_EQ(platform::setLoginItem(hostileLauncher, false), std::nullopt);
  EXPECT_FALSE(platform::loginItemPresent());
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Nothing else was left in the folder (no temporary file).
  EXPECT_TRUE(std::filesystem::is_empty(home.home() + "/.config/autostart"));
}

TEST(LoginItem, FailuresSayWhatFailedAndWriteNothing) {
  test::TempHome home;
  // A file where the autostart folder belongs: nothing can be made there,
  // for root as for anyone.
  ASSERT_TRUE(std::filesystem::create_directory(home.home() + "/.config"));
  ASSERT_TRUE(writeFileAtomic(home.home() + "/.config/autostart", "not a folder"));
  const std::optional<std::string> failure = platform::setLoginItem(hostileLauncher, true);
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("~/.config/autostart"), std::string::npos) << *failure;
  EXPECT_FALSE(platform::loginItemPresent());

  ASSERT_EQ(::unlink((home.home() + "/.config/autostart").c_str()), 0);
  const std::optional<std::string> refused = platform::setLoginItem("/Apps/a\nb/Quorrel", true);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("Move Quorrel to the Applications folder"), std::string::npos) << *refused;
  EXPECT_FALSE(platform::loginItemPresent());

  ::unsetenv("HOME");
  EXPECT_EQ(platform::loginItemPath(), "");
  EXPECT_TRUE(platform::setLoginItem(hostileLauncher, true));
  EXPECT_FALSE(platform::loginItemPresent());
}

}  // namespace
}  // namespace quorrel
