// Choosing a route for a selection, and the auto-connect switch.
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/state.h"
#include "support/temp_dir.h"
#include "v2/flows.h"
#include "v2_fakes.h"

namespace quorrel {
namespace {

using test::makeRoute;

// Gives each test a server list in its own temporary home. The "loc" selections depend on it:
// routes name only an exit such as Frankfurt, and the list ties that exit to Germany, which the
// selection asks for as "DE".
class PickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    json list = {{"version", 9999999999.0},
                 {"exits", json::array({json{{"name", "Frankfurt"}, {"country", "Germany"}},
                                        json{{"name", "Dallas"}, {"country", "USA"}},
                                        json{{"name", "Zurich"}, {"country", "Switzerland"}}})}};
    ASSERT_TRUE(writeFileAtomic(dataPath("servers.json"), writeCompact(list)));
  }
  test::TempHome home;
};

// Routes are named by a short letter in the cases; statuses come from
// Result and the report flags, as the search and the retest leave them.
struct Listed {
  const char* name;
  const char* exit;
  const char* result;
  bool reported = false;
  bool works = false;
};

TEST_F(PickTest, PicksByStatusOrderCountryAndId) {
  // The order matters. The only usable "ok" route, d, stands behind the untested b, so taking the
  // first route that is not "na" would pick wrongly. For Germany, a has failed and e is untested,
  // so "loc" with "DE" must reach e.
  const std::vector<Listed> mixed = {
      {"a", "Frankfurt", "failed"},                   // na
      {"b", "Dallas", "untested"},                    // nt
      {"c", "Zurich", "unavailable", true, true},     // na despite its report
      {"d", "Dallas", "untested", true, true},        // ok by report
      {"e", "Frankfurt", "untested"},                 // nt
  };
  const std::vector<Listed> onlyNa = {{"a", "Frankfurt", "failed"}, {"b", "Dallas", "unavailable"}};
  struct Case {
    const char* name;
    std::vector<Listed> list;
    json selection;
    const char* picked;  // nullptr: none
  };
  // A failed route puts its exit behind other working exits: with a failed at Frankfurt, auto
  // takes c at Dallas before b. If c is only untested, b wins, since a working route still ranks
  // higher. A "route" selection goes by the id alone, made of relay, exit and method, and so
  // returns even a failed route.
  const Case cases[] = {
      {"auto prefers ok over an earlier nt", mixed, {{"t", "auto"}}, "d"},
      {"na, nt, ok in that order gives the ok one",
       {{"a", "Frankfurt", "failed"}, {"b", "Dallas", ""}, {"c", "Zurich", "working"}},
       {{"t", "auto"}}, "c"},
      {"auto falls back to the first nt", {{"a", "Frankfurt", "failed"}, {"b", "Dallas", ""}},
       {{"t", "auto"}}, "b"},
      {"only na routes give none", onlyNa, {{"t", "auto"}}, nullptr},
      {"empty list gives none", {}, {{"t", "auto"}}, nullptr},
      {"missing t behaves as auto", mixed, json::object(), "d"},
      {"unknown t behaves as auto", mixed, {{"t", "fastest"}, {"id", "DE"}}, "d"},
      {"loc keeps to its country", mixed, {{"t", "loc"}, {"id", "DE"}}, "e"},
      {"loc with ok route of that country", mixed, {{"t", "loc"}, {"id", "US"}}, "d"},
      {"loc with no route of that code", mixed, {{"t", "loc"}, {"id", "NL"}}, nullptr},
      {"loc whose routes are all na", mixed, {{"t", "loc"}, {"id", "CH"}}, nullptr},
      {"route picks even an na route", mixed, {{"t", "route"}, {"id", "a|Frankfurt|ss"}}, "a"},
      {"route with an unknown id gives none, no fallback", mixed,
       {{"t", "route"}, {"id", "zz|Frankfurt|ss"}}, nullptr},
      {"route without id gives none", mixed, {{"t", "route"}}, nullptr},
      {"auto takes another exit before more of one whose route failed",
       {{"a", "Frankfurt", "failed"}, {"b", "Frankfurt", "working"}, {"c", "Dallas", "working"}},
       {{"t", "auto"}}, "c"},
      {"an exit whose route failed still comes before untested ones",
       {{"a", "Frankfurt", "failed"}, {"b", "Frankfurt", "working"}, {"c", "Dallas", ""}},
       {{"t", "auto"}}, "b"},
      {"loc still takes its own country's exit",
       {{"a", "Frankfurt", "failed"}, {"b", "Frankfurt", "working"}, {"c", "Dallas", "working"}},
       {{"t", "loc"}, {"id", "DE"}}, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RouteRef> routes;
    // The method is "ss" throughout, which is why the ids in the cases end in "|ss".
    for (const Listed& l : c.list)
      routes.push_back(makeRoute(l.name, l.exit, "ss", l.result, l.reported, l.works));
    {
      std::lock_guard lock(mu);
      routeList = routes;
    }
    RouteRef picked = v2pick(c.selection);
    // For a case that expects none, the message names the route that was picked instead, and the
    // checks below are skipped because they need a record.
    if (!c.picked) {
      EXPECT_EQ(picked, nullptr) << (picked ? picked->Via : "");
      continue;
    }
    // Ends the test on a null result before the next line dereferences it.
    ASSERT_NE(picked, nullptr);
    EXPECT_EQ(picked->Via, c.picked);
    // The very record of the list, not a copy.
    EXPECT_NE(std::find(routes.begin(), routes.end(), picked), routes.end());
  }
}

TEST_F(PickTest, AutoConnectFileReadsAsOnUnlessExactlyZero) {
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    bool on;
  };
  // Whitespace around the digit is ignored, so "\t0\r\n" turns the switch off. What remains must
  // be exactly "0": "00", "0 0" and "false" all read as on, as do an empty and a missing file.
  const Case cases[] = {
      {std::nullopt, true}, {"", true},     {"1", true},       {"0", false},
      {" 0 ", false},       {"0\n", false}, {"\t0\r\n", false}, {"2", true},
      {"00", true},         {"0 0", true},  {"false", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.value_or("<missing>"));
    ::unlink(autoconnectFilePath().c_str());
    // The file of the previous case has just been removed, so a case without content really tests
    // a missing file.
    if (c.content) {
      ASSERT_TRUE(writeFileAtomic(autoconnectFilePath(), *c.content));
    }
    EXPECT_EQ(autoConnect(), c.on);
  }
  EXPECT_EQ(autoconnectFilePath(), dataDir + "/autoconnect.txt");
}

}  // namespace
}  // namespace quorrel
