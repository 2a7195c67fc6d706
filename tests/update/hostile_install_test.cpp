// Installing archives built to escape the staging folder, to swap in other
// files than they seem to hold, or to exhaust the disk: each leaves every
// file outside the staging folder as it was, the installed bundle whole and
// starting, the archive gone, and one line saying why.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "update/hostile_archives.h"
#include "update/update_fixtures.h"

namespace quorrel {
namespace {

using test::changes;
using test::exists;
using test::snapshot;
using test::TempBundle;

class HostileArchive : public ::testing::TestWithParam<test::HostileArchive> {};

TEST_P(HostileArchive, IsRefusedWithoutTouchingAnythingOutsideTheStagingFolder) {
  const auto& hostile = GetParam();
  TempBundle bundle;
  const std::string root = parentPath(bundle.apps());
  const std::string outside = root + "/outside";
  // Neighbours an escaping entry would land on: a folder beside the bundle
  // and one beside the folder that holds it.
  std::filesystem::create_directories(bundle.apps() + "/Sibling.app/Contents");
  ASSERT_TRUE(test::writeTextFile(bundle.apps() + "/Sibling.app/Contents/Info.plist", "sibling"));
  std::filesystem::create_directories(outside);
  ASSERT_TRUE(test::writeTextFile(outside + "/kept.txt", "kept"));

  const std::string bytes = hostile.build(outside);
  ASSERT_FALSE(bytes.empty());
  ASSERT_TRUE(test::writeTextFile(bundle.archive(), bytes, 0600));
  auto before = snapshot(root);
  before.erase("/update.zip");  // the install must remove it

  auto out = bundle.run(
      "install", {bundle.archive(), "--max-unpacked=" + std::to_string(test::hostileUnpackBound)});

  EXPECT_EQ(out.status, 3);  // returned: nothing installed, no restart
  EXPECT_EQ(changes(before, snapshot(root)), std::vector<std::string>{});
  EXPECT_FALSE(exists(bundle.path() + ".new"));
  EXPECT_FALSE(exists(parentPath(root) + "/" + test::escapeName("parent")));
  EXPECT_FALSE(exists("/" + test::escapeName("root")));
  ASSERT_EQ(out.log.size(), 1u) << out.log;
  const std::string line = out.log[0].get<std::string>().substr(10);
  EXPECT_EQ(line.rfind("Could not install the update: ", 0), 0u) << line;
  EXPECT_NE(line.find(hostile.logs), std::string::npos) << line;
  EXPECT_EQ(out.pending, "");
  EXPECT_FALSE(exists(bundle.archive()));
  EXPECT_EQ(readFile(bundle.opened()).value_or(""), "");

  // The installed launcher still starts, and finds nothing left to install.
  auto again = bundle.run("install");
  EXPECT_EQ(again.status, 3);
  EXPECT_EQ(again.log, json::array());
}

INSTANTIATE_TEST_SUITE_P(Corpus, HostileArchive, ::testing::ValuesIn(test::hostileArchives()),
                         [](const auto& info) {
                           std::string name;
                           for (char c : info.param.name)
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace quorrel
