// The list in use (stored copy against the built-in one) and the list
// signature check against the built-in demo key.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "directory/list_refresh.h"
#include "directory/server_list.h"
#include "directory_fixtures.h"
#include "support/list_signing.h"
#include "support/temp_dir.h"

namespace quorrel::test {
namespace {

// Only the stored files carry "marker", so its presence tells which list came back. With a
// built-in version of 7, a stored 8 wins and a stored 7 or 6 loses.
TEST(PublicList, StoredCopyWinsOnlyWithAStrictlyHigherVersion) {
  const int64_t builtin = builtinVersion();
  const std::string v = std::to_string(builtin);
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no "servers.json"
    bool storedWins;
  };
  // The string, array and truncated cases all hold builtin + 1, so they lose by their form and not
  // by the number.
  const Case cases[] = {
      {"no file", std::nullopt, false},
      {"one above", R"({"marker":1,"version":)" + std::to_string(builtin + 1) + "}", true},
      {"same version", R"({"marker":1,"version":)" + v + "}", false},
      {"one below", R"({"marker":1,"version":)" + std::to_string(builtin - 1) + "}", false},
      {"version as a string", R"({"marker":1,"version":")" + std::to_string(builtin + 1) + "\"}", false},
      {"no version", R"({"marker":1})", false},
      {"array", "[" + std::to_string(builtin + 1) + "]", false},
      {"null", "null", false},
      {"truncated", R"({"marker":1,"version":)" + std::to_string(builtin + 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that no case reads a "servers.json" left by the one before.
    TempHome home;
    if (c.file) {
      ASSERT_TRUE(writeTextFile(dataPath("servers.json"), *c.file));
    }
    json list = publicList();
    EXPECT_EQ(list.contains("marker"), c.storedWins);
    if (!c.storedWins) {
      EXPECT_EQ(num(list, "version"), builtin);
    }
  }
}

TEST(PublicList, ANewlyStoredListTakesEffectAtTheNextCall) {
  TempHome home;
  // This call has to come before the store: an answer cached here would make the check after the
  // store fail.
  EXPECT_FALSE(publicList().contains("marker"));
  storeList(json{{"marker", 1}});
  EXPECT_TRUE(publicList().contains("marker"));
}

class Signature : public ::testing::Test {
 protected:
  // Must stay declared before `good`, whose initializer signs it; members are initialized in
  // declaration order.
  const std::string list = "{\n  \"version\": 9,\n  \"entries\": []\n}\n";
  const std::string good = signWithDemoKey(list);
};

TEST_F(Signature, AcceptsTheDemoKeysSignatureOfTheExactBytes) {
  ASSERT_EQ(good.size(), 256u) << "the demo key must be readable";
  EXPECT_TRUE(signatureOK(list, good));
}

TEST_F(Signature, RejectsOtherBytesOtherKeysAndOtherLengths) {
  // The cases below change byte 100 and cut at 255, so they need a full signature; 2048-bit RSA
  // gives 2048 / 8 = 256 bytes.
  ASSERT_EQ(good.size(), 256u);
  std::string crlf = "{\r\n  \"version\": 9,\r\n  \"entries\": []\r\n}\r\n";
  EVP_PKEY* other = EVP_RSA_gen(2048);
  ASSERT_NE(other, nullptr);
  std::string otherKeySignature = signWith(other, list);
  EVP_PKEY_free(other);
  std::string flipped = good;
  flipped[100] = static_cast<char>(flipped[100] ^ 0x01);

  struct Case {
    const char* name;
    std::string data;
    std::string signature;
  };
  // Each case changes either the data or the signature, never both. The signature with a leading
  // zero is the same big-endian number as the good one, so its length is what has to give it away.
  const Case cases[] = {
      {"line ends differ", crlf, good},
      {"trailing space added", list + " ", good},
      {"signed by another key", list, otherKeySignature},
      {"one bit flipped", list, flipped},
      {"empty signature", list, ""},
      {"255 bytes", list, good.substr(0, 255)},
      {"257 bytes", list, good + std::string(1, '\0')},
      {"257 bytes, leading zero", list, std::string(1, '\0') + good},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(signatureOK(c.data, c.signature));
  }
}

TEST(Entries, BackupEntriesFollowAsMarkedCopies) {
  json list = json::parse(R"({
    "entries": [{"name": "A", "ip": "a.example"}, 7, {"name": "NoIP"},
                {"name": "C", "ip": "c.example", "backup": true}],
    "backup_entries": [{"name": "B", "ip": "b.example", "backup": false}, "x"]
  })");
  // The bare 7 and "x" are dropped while the entry without an address stays, which leaves A, NoIP,
  // C and B in that order.
  std::vector<json> entries = allEntries(list);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], json::parse(R"({"name": "A", "ip": "a.example"})"));
  EXPECT_EQ(entries[2], json::parse(R"({"name": "C", "ip": "c.example", "backup": true})"));
  EXPECT_EQ(entries[3], json::parse(R"({"name": "B", "ip": "b.example", "backup": true})"));
  EXPECT_FALSE(list["backup_entries"][0]["backup"].get<bool>()) << "the document stays as it was";

  // An entry without an address gives an empty host instead of being skipped, so hosts and
  // allEntries() line up by index.
  EXPECT_EQ(entryHosts(list),
            (std::vector<std::string>{"a.example", "", "c.example", "b.example"}));
  // An object where the array should be counts as no entries at all.
  EXPECT_TRUE(entryHosts(json::parse(R"({"entries": {"ip": "x"}})")).empty());
}

}  // namespace
}  // namespace quorrel::test
