/*
 * Checks the join of the public exit list with the signed-in account's per-exit keys. A test
 * writes the list to the data folder, puts an account in the shared state, and compares what
 * exitsWithKeys() builds from the two. The result is empty unless the account has a config object
 * with a list of exits.
 */
#include <gtest/gtest.h>

#include "routes/exit_keys.h"
#include "routes/route_fixtures.h"

namespace quorrel {
namespace {

using test::DataFolderTest;

json parsed(const char* text) { return json::parse(text); }

TEST_F(DataFolderTest, ExitKeysNeedASignedInAccountWithKeys) {
  // The list holds a usable exit throughout, so an empty result can come only from the account.
  useExits(parsed(R"([{"name": "A", "relay_index": 0}])"));
  EXPECT_TRUE(exitsWithKeys().empty()) << "signed out";

  struct Case {
    const char* name;
    const char* account;
  } cases[] = {
      {"no config", R"({"username": "u"})"},
      {"config not an object", R"({"config": [{"exits": [{"name": "A", "uuid": "u"}]}]})"},
      {"config is text", R"({"config": "{\"exits\": []}"})"},
      {"config without exits", R"({"config": {}})"},
      {"exits not a list", R"({"config": {"exits": {"name": "A", "uuid": "u"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each call replaces the whole account, so nothing from the previous row carries over.
    signIn(parsed(c.account));
    EXPECT_TRUE(exitsWithKeys().empty());
  }
}

// Exits come out in the public list's order: the account gives C, Z, A, yet the result is A then
// C. B has no keys and Z is not in the list, so both drop out. Keys the account entry lacks are
// written as null and not omitted.
TEST_F(DataFolderTest, ExitKeysJoinListAndAccountByName) {
  // In the row without relay_index, C sits at array index 5 but gets 2, because the text, the
  // number and the null before it are not counted. A's explicit 7 does not shift the count either:
  // B still gets 1.
  struct Case {
    const char* name;
    const char* exits;
    const char* accountExits;
    const char* want;
  } cases[] = {
      {"list order, unmatched on either side left out",
       R"([{"name": "A", "relay_index": 0}, {"name": "B", "relay_index": 1},
           {"name": "C", "relay_index": 2}])",
       R"([{"name": "C", "uuid": "uc", "trojan_password": "tc", "ss_password": "sc"},
           {"name": "Z", "uuid": "uz"},
           {"name": "A", "uuid": "ua", "trojan_password": "ta", "ss_password": "sa"}])",
       R"([{"name": "A", "relay_index": 0, "uuid": "ua", "trojan_password": "ta", "ss_password": "sa"},
           {"name": "C", "relay_index": 2, "uuid": "uc", "trojan_password": "tc", "ss_password": "sc"}])"},
      {"a name listed twice gives the exit twice",
       R"([{"name": "A", "relay_index": 4}])",
       R"([{"name": "A", "uuid": "first"}, {"name": "A", "uuid": "second"}])",
       R"([{"name": "A", "relay_index": 4, "uuid": "first", "trojan_password": null, "ss_password": null},
           {"name": "A", "relay_index": 4, "uuid": "second", "trojan_password": null, "ss_password": null}])"},
      {"missing relay_index is the position among objects only",
       R"([{"name": "A", "relay_index": 7}, "junk", {"name": "B"}, 3, null, {"name": "C"}])",
       R"([{"name": "A"}, {"name": "B"}, {"name": "C"}])",
       R"([{"name": "A", "relay_index": 7, "uuid": null, "trojan_password": null, "ss_password": null},
           {"name": "B", "relay_index": 1, "uuid": null, "trojan_password": null, "ss_password": null},
           {"name": "C", "relay_index": 2, "uuid": null, "trojan_password": null, "ss_password": null}])"},
      {"a present relay_index is kept whatever its type",
       R"([{"name": "A", "relay_index": null}, {"name": "B", "relay_index": "9"}])",
       R"([{"name": "A"}, {"name": "B"}])",
       R"([{"name": "A", "relay_index": null, "uuid": null, "trojan_password": null, "ss_password": null},
           {"name": "B", "relay_index": "9", "uuid": null, "trojan_password": null, "ss_password": null}])"},
      {"missing names match each other",
       R"([{"server": "203.0.113.5"}, {"name": "B"}])",
       R"([{"uuid": "anon"}, "junk", {"name": "", "uuid": "empty"}])",
       R"([{"server": "203.0.113.5", "relay_index": 0, "uuid": "anon", "trojan_password": null, "ss_password": null},
           {"server": "203.0.113.5", "relay_index": 0, "uuid": "empty", "trojan_password": null, "ss_password": null}])"},
      {"other keys of the exit kept, account values copied unchanged and winning",
       R"([{"name": "A", "relay_index": 1, "country": "Germany", "server": "203.0.113.1",
            "sni": "a.example", "pin_sha256": "00ff", "ws_path": "/w", "uuid": "public"}])",
       R"([{"name": "A", "uuid": 12, "trojan_password": {"k": 1}, "ss_password": "s", "extra": "dropped"}])",
       R"([{"name": "A", "relay_index": 1, "country": "Germany", "server": "203.0.113.1",
            "sni": "a.example", "pin_sha256": "00ff", "ws_path": "/w",
            "uuid": 12, "trojan_password": {"k": 1}, "ss_password": "s"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useExits(parsed(c.exits));
    // The row gives only the exits, and this wraps them at the config.exits path where the join
    // looks.
    signIn(json{{"config", {{"exits", parsed(c.accountExits)}}}});
    auto got = exitsWithKeys();
    // Comparing whole arrays also checks the order, the number of exits and that no extra account
    // key slipped in.
    EXPECT_EQ(json(got), parsed(c.want)) << json(got).dump();
  }
}

}  // namespace
}  // namespace quorrel
