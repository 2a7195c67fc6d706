// Installing an update archive into a temporary application bundle. The
// update runs in a copy of the update runner inside the bundle, since a
// finished install ends its process.
#include <cstdint>
#include <gtest/gtest.h>

#include "platform/executable_format.h"
#include "platform/platform.h"
#include "support/macho_fixture.h"
#include "support/temp_dir.h"
#include "update/app_update.h"
#include "update/unpack.h"
#include "update/update_fixtures.h"

namespace quorrel {
namespace {

using test::exists;
using test::modeOf;
using test::TempBundle;
using test::ZipEntry;

// A program of this system's kind, as the staged bundle's executables must be.
std::string programBytes() { return readFile(test::program("fake_xray_stays_up"), SIZE_MAX).value(); }

std::vector<ZipEntry> releaseEntries() {
  return {
      {"Quorrel.app/", ""},
      {"Quorrel.app/Contents/", ""},
      {"Quorrel.app/Contents/Info.plist", "new build"},
      {"Quorrel.app/Contents/MacOS/Quorrel", programBytes()},
      {"Quorrel.app/Contents/Resources/quorrel-" + platform::archName(), programBytes()},
      {"Quorrel.app/Contents/Resources/xray-x86_64", "new core"},
      {"Quorrel.app/Contents/Resources/page.html", "a resource"},
      {"Quorrel.app/Contents/Resources/deep/er/notes.txt", "nested"},
      {"Quorrel.app/Contents/Empty/", ""},
      {"marker.txt", "outside the top folder"},
  };
}

std::string opener(const TempBundle& bundle) { return readFile(bundle.opened()).value_or(""); }

TEST(CleanPath, ResolvesDotsAndSlashesLexically) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/../c", "/a/c"},     {"/a/./b//c/", "/a/b/c"}, {"/a/b.new/../../x", "/x"},
      {"/../a", "/a"},           {"a/../../b", "../b"},    {"", "."},
      {"/a/b.new/", "/a/b.new"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(Install, SwapsTheBundleDeletesTheLeftoversAndStartsTheNewInstance) {
  TempBundle bundle;
  ASSERT_TRUE(test::writeZip(bundle.archive(), releaseEntries()));
  auto out = bundle.run("install", {bundle.archive(), "--child=" + test::program("fake_xray_stays_up")});

  EXPECT_EQ(out.status, 0);
  const std::string app = bundle.path();
  EXPECT_EQ(readFile(app + "/Contents/Info.plist").value_or(""), "new build");
  EXPECT_EQ(readFile(app + "/Contents/MacOS/Quorrel").value_or(""), programBytes());
  EXPECT_EQ(readFile(app + "/marker.txt").value_or(""), "outside the top folder");
  EXPECT_FALSE(exists(app + "/Contents/Resources/old.txt"));
  EXPECT_FALSE(exists(app + "/Quorrel.app"));  // the prefix went, once

  const std::pair<std::string, unsigned> modes[] = {
      {"/Contents/MacOS/Quorrel", 0755},
      {"/Contents/Resources/quorrel-x86_64", 0755},
      {"/Contents/Resources/xray-x86_64", 0755},
      {"/Contents/Info.plist", 0644},
      {"/Contents/Resources/page.html", 0644},
      {"/Contents/Resources/deep/er/notes.txt", 0644},
      {"/Contents/Resources/deep", 040755},
      {"/Contents/Resources/deep/er", 040755},
      {"/Contents/Empty", 040755},
  };
  for (const auto& [file, mode] : modes) {
    struct stat st{};
    ASSERT_EQ(::lstat((app + file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & (S_IFDIR | 07777), mode) << file;
  }

  EXPECT_FALSE(exists(app + ".old"));
  EXPECT_FALSE(exists(app + ".new"));
  EXPECT_FALSE(exists(bundle.archive()));
  const json wantOpen = {{"args", {"-n", app}}, {"privileged", false}};
  // The opener is not waited for; give it a moment to leave its record.
  EXPECT_TRUE(test::eventually([&] { return !opener(bundle).empty(); }));
  EXPECT_EQ(opener(bundle), wantOpen.dump() + "\n");
  // The probing proxy core that was running does not outlive the agent.
  ASSERT_NE(out.child, 0);
  EXPECT_TRUE(test::eventually([&] { return test::processGone(out.child); }));
}

TEST(Install, DisconnectWithAWaitingUpdateInstallsIt) {
  TempBundle bundle;
  ASSERT_TRUE(test::writeZip(bundle.archive(), releaseEntries()));
  auto out = bundle.run("disconnect",
                        {bundle.archive(), "--child=" + test::program("fake_xray_stays_up")});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(readFile(bundle.path() + "/Contents/Info.plist").value_or(""), "new build");
  EXPECT_TRUE(test::eventually([&] { return test::processGone(out.child); }));
  EXPECT_TRUE(test::eventually([&] { return !opener(bundle).empty(); }));
}

// Every way the install gives up before the swap: the running bundle stays
// as it was, one line says so, and the archive is not tried again.
TEST(Install, AbandonsArchivesThatWouldNotMakeAWorkingBundle) {
  auto withRelease = [](std::vector<ZipEntry> extra) {
    auto entries = releaseEntries();
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  auto without = [](const std::string& name) {
    auto entries = releaseEntries();
    std::erase_if(entries, [&](const ZipEntry& e) { return e.name == name; });
    return entries;
  };
  const std::string agent = "Quorrel.app/Contents/Resources/quorrel-" + platform::archName();
  struct Case {
    std::string what;
    std::vector<ZipEntry> entries;
    std::string outside;  // a path that must not appear, relative to Apps
    std::vector<std::string> extraArgs = {};
  };
  const Case cases[] = {
      {"climbs out", withRelease({{"Quorrel.app/../../evil.txt", "x"}}), "../evil.txt"},
      {"sibling with the same beginning", withRelease({{"../Quorrel.app.newer/x.txt", "x"}}),
       "Quorrel.app.newer"},
      {"damaged entry", {{"Quorrel.app/Contents/Info.plist", "DAMAGED-ENTRY-CONTENT"}}, ""},
      {"not an archive", {}, ""},
      {"empty archive", {}, ""},
      {"launcher missing", without("Quorrel.app/Contents/MacOS/Quorrel"), ""},
      {"agent missing", without(agent), ""},
      {"launcher is a folder",
       [&] {
         auto e = without("Quorrel.app/Contents/MacOS/Quorrel");
         e.push_back({"Quorrel.app/Contents/MacOS/Quorrel/", ""});
         return e;
       }(),
       ""},
      {"launcher is not a program",
       [&] {
         auto e = without("Quorrel.app/Contents/MacOS/Quorrel");
         e.push_back({"Quorrel.app/Contents/MacOS/Quorrel", "#!/bin/sh\necho not a build\n"});
         return e;
       }(),
       ""},
      {"launcher is empty",
       [&] {
         auto e = without("Quorrel.app/Contents/MacOS/Quorrel");
         e.push_back({"Quorrel.app/Contents/MacOS/Quorrel", ""});
         return e;
       }(),
       ""},
      // A write that fails (here: a file where a folder already stands)
      // stops the install instead of leaving a half-written bundle.
      {"write fails", withRelease({{"Quorrel.app/Contents/Resources/", ""},
                                   {"Quorrel.app/Contents/Resources", "a file on a folder"}}),
       ""},
      {"unpacks to more than the bound", withRelease({{"Quorrel.app/Contents/big.bin",
                                                       std::string(300000, '\0')}}),
       "", {"--max-unpacked=200000"}},
      // Another working bundle put in the checked file's place while the
      // update waited for a disconnect.
      {"swapped after it was checked", releaseEntries(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempBundle bundle;
    if (c.what == "not an archive") {
      ASSERT_TRUE(test::writeTextFile(bundle.archive(), "PK but not really a zip file"));
    } else if (c.what == "empty archive") {
      // libzip writes no file for an archive without entries; this is the
      // 22-byte end record that an empty ZIP file consists of.
      ASSERT_TRUE(test::writeTextFile(bundle.archive(), std::string("PK\x05\x06", 4) + std::string(18, '\0')));
    } else {
      ASSERT_TRUE(test::writeZip(bundle.archive(), c.entries));
    }
    if (c.what == "damaged entry") {
      std::string bytes = readFile(bundle.archive(), SIZE_MAX).value();
      auto at = bytes.find("DAMAGED-ENTRY-CONTENT");
      ASSERT_NE(at, std::string::npos);
      bytes[at] = 'X';  // the stored checksum no longer matches
      ASSERT_TRUE(test::writeTextFile(bundle.archive(), bytes));
    }
    std::vector<std::string> args = {bundle.archive()};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    if (c.what == "swapped after it was checked") {
      auto foreign = releaseEntries();
      for (ZipEntry& e : foreign)
        if (e.name == "Quorrel.app/Contents/Info.plist") e.content = "foreign build";
      ASSERT_TRUE(test::writeZip(bundle.archive() + ".foreign", foreign));
      args.push_back("--swap-with=" + bundle.archive() + ".foreign");
    }
    auto out = bundle.run("install", args);
    EXPECT_EQ(out.status, 3);
    EXPECT_EQ(readFile(bundle.path() + "/Contents/Info.plist").value_or(""), "old build");
    EXPECT_TRUE(exists(bundle.path() + "/Contents/Resources/old.txt"));
    EXPECT_EQ(modeOf(bundle.executable()), 0755u);
    ASSERT_EQ(out.log.size(), 1u) << out.log;
    EXPECT_EQ(out.log[0].get<std::string>().substr(10, 29), "Could not install the update:");
    // Not retried at every disconnect: the archive and the pending mark go.
    EXPECT_FALSE(exists(bundle.archive()));
    EXPECT_EQ(out.pending, "");
    EXPECT_FALSE(exists(bundle.path() + ".new"));
    EXPECT_EQ(opener(bundle), "");
    if (!c.outside.empty()) {
      EXPECT_FALSE(exists(bundle.apps() + "/" + c.outside));
    }
  }
}

// Each failure of the disk is named by its own cause, and the running build
// stays in place. Tests run as root, whom a read-only folder's permission
// bits do not stop, so the renames and writes fail through the install's
// seams with the errno the system would give; the second rename's failure is
// the one that would otherwise leave nothing at the bundle path.
TEST(Install, EachDiskFailureIsNamedByItsCauseAndKeepsTheRunningBuild) {
  const std::string move = ". Move Quorrel to the Applications folder to get updates.";
  const std::string full =
      " (the disk is full). Free some disk space; Quorrel downloads the update again after its "
      "next start.";
  const std::string replaced = "Quorrel could not be replaced in ";
  const std::string written = "the new version could not be written in ";
  const struct {
    const char* seam;
    std::string what;
    std::string cause;
  } cases[] = {
      {"--fail-rename=1:EACCES", replaced, " (no permission to change that folder)" + move},
      {"--fail-rename=1:EPERM", replaced, " (no permission to change that folder)" + move},
      {"--fail-rename=2:EROFS", replaced, " (the folder is on a read-only disk)" + move},
      {"--fail-rename=2:ENOSPC", replaced, full},
      {"--fail-rename=1:EIO", replaced, " (Input/output error)."},
      {"--fail-write=ENOSPC", written, full},
      {"--fail-write=EDQUOT", written, full},
      {"--fail-write=EROFS", written, " (the folder is on a read-only disk)" + move},
      {"--fail-write=EACCES", written, " (no permission to change that folder)" + move},
      {"--fail-write=EIO", written, " (Input/output error)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seam);
    TempBundle bundle;
    ASSERT_TRUE(test::writeZip(bundle.archive(), releaseEntries()));
    auto out = bundle.run("install", {bundle.archive(), c.seam});
    EXPECT_EQ(out.status, 3);
    ASSERT_EQ(out.log.size(), 1u) << out.log;
    EXPECT_EQ(out.log[0].get<std::string>().substr(10),
              "Could not install the update: " + c.what + bundle.apps() + c.cause);
    EXPECT_EQ(readFile(bundle.path() + "/Contents/Info.plist").value_or(""), "old build");
    EXPECT_TRUE(exists(bundle.executable()));
    EXPECT_FALSE(exists(bundle.path() + ".old"));
    EXPECT_FALSE(exists(bundle.path() + ".new"));
    EXPECT_FALSE(exists(bundle.archive()));
    EXPECT_EQ(out.pending, "");
    EXPECT_EQ(opener(bundle), "");
  }
}

// An app macOS translocated runs from a read-only copy whose path says so:
// the install touches nothing there and says what helps, once.
TEST(Install, ATranslocatedAppIsLeftAloneWithTheAdviceToMoveIt) {
  TempBundle bundle("AppTranslocation/6C2B1A3E-8D5F/d/Quorrel.app");
  ASSERT_TRUE(test::writeZip(bundle.archive(), releaseEntries()));
  auto out = bundle.run("install", {bundle.archive()});
  EXPECT_EQ(out.status, 3);
  ASSERT_EQ(out.log.size(), 1u) << out.log;
  EXPECT_EQ(out.log[0].get<std::string>().substr(10), moveToApplications);
  EXPECT_EQ(readFile(bundle.path() + "/Contents/Info.plist").value_or(""), "old build");
  EXPECT_FALSE(exists(bundle.path() + ".new"));
  EXPECT_EQ(opener(bundle), "");
}

// A bundle on a read-only file system (what a translocated copy or a disk
// image is on a Mac), found by the kernel's answer whatever the path says.
// Needs a mount of its own (a private mount namespace, gone with the
// runner), which takes root and a system that allows it.
TEST(Install, ABundleOnAReadOnlyDiskIsLeftAloneWithTheAdviceToMoveIt) {
  const std::vector<std::string> readOnly = {
      "/usr/bin/unshare", "-m", "/bin/sh", "-c",
      "mount --make-rprivate / && mount --bind \"$0\" \"$0\" && "
      "mount -o remount,ro,bind \"$0\" && exec \"$@\""};
  TempBundle bundle;
  ASSERT_TRUE(test::writeZip(bundle.archive(), releaseEntries()));
  auto probe = runCommand(readOnly[0], {readOnly[1], readOnly[2], readOnly[3], readOnly[4],
                                        bundle.apps(), "/bin/true"});
  if (probe.status != 0) GTEST_SKIP() << "no read-only mount can be made here";
  std::vector<std::string> launcher = readOnly;
  launcher.push_back(bundle.apps());
  auto out = bundle.run("install", {bundle.archive()}, launcher);
  EXPECT_EQ(out.status, 3);
  ASSERT_EQ(out.log.size(), 1u) << out.log;
  EXPECT_EQ(out.log[0].get<std::string>().substr(10), moveToApplications);
  EXPECT_EQ(readFile(bundle.path() + "/Contents/Info.plist").value_or(""), "old build");
  EXPECT_EQ(opener(bundle), "");

  // The same bundle where it can be written installs: the mount made the difference.
  auto writable = bundle.run("install", {bundle.archive()});
  EXPECT_EQ(writable.status, 0);
  EXPECT_EQ(readFile(bundle.path() + "/Contents/Info.plist").value_or(""), "new build");
}

TEST(Install, LeavesAFolderThatIsNoApplicationBundleAlone) {
  TempBundle bundle("Build");
  ASSERT_TRUE(test::writeZip(bundle.archive(), releaseEntries()));
  auto out = bundle.run("install", {bundle.archive()});
  EXPECT_EQ(out.status, 3);
  EXPECT_EQ(out.log, json::array());
  EXPECT_EQ(out.pending, bundle.archive());
  EXPECT_EQ(readFile(bundle.path() + "/Contents/Info.plist").value_or(""), "old build");
  EXPECT_FALSE(exists(bundle.path() + ".new"));
  EXPECT_TRUE(exists(bundle.archive()));
  EXPECT_EQ(opener(bundle), "");
}

TEST(Install, NothingWaitingDoesNothing) {
  TempBundle bundle;
  auto out = bundle.run("install");
  EXPECT_EQ(out.status, 3);
  EXPECT_EQ(out.log, json::array());
  EXPECT_EQ(readFile(bundle.path() + "/Contents/Info.plist").value_or(""), "old build");
}

}  // namespace
}  // namespace quorrel

namespace quorrel {
namespace {

// The check a Mac runs on the staged bundle, run here with the Mach-O reader
// as the build's check of a Mac archive does: the launcher is universal, each
// agent thin, and each architecture needs its own agent.
TEST(StagedBundle, AcceptsTheMacProgramsOfEachArchitectureOnly) {
  using namespace test;
  TempDir dir;
  const std::string staged = dir / "Quorrel.app.new";
  const auto place = [&](const std::string& file, const Bytes& bytes) {
    ASSERT_TRUE(makeFolders(parentPath(staged + "/" + file), 0755, false));
    ASSERT_TRUE(writeTextFile(staged + "/" + file, asText(bytes), 0755));
  };
  const auto check = [&](const std::string& arch) {
    return checkStagedBundle(staged, arch, [&](const std::string& path) {
      return platform::isMachOProgramFor(path, arch);
    });
  };
  place("Contents/MacOS/Quorrel",
        machUniversal({machThin(machX86_64), machThin(machArm64)}, {machX86_64, machArm64}));
  place("Contents/Resources/quorrel-arm64", machThin(machArm64));
  EXPECT_EQ(check("arm64"), std::nullopt);
  EXPECT_EQ(check("x86_64"), "no usable Contents/Resources/quorrel-x86_64");

  // An agent for the wrong CPU under the right name.
  place("Contents/Resources/quorrel-x86_64", machThin(machArm64));
  EXPECT_EQ(check("x86_64"), "no usable Contents/Resources/quorrel-x86_64");

  // A launcher without the Intel slice starts nothing on an Intel Mac.
  place("Contents/MacOS/Quorrel", machThin(machArm64));
  place("Contents/Resources/quorrel-x86_64", machThin(machX86_64));
  EXPECT_EQ(check("x86_64"), "no usable Contents/MacOS/Quorrel");
  EXPECT_EQ(check("arm64"), std::nullopt);
}

}  // namespace
}  // namespace quorrel
