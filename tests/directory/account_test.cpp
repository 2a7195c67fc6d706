// Sign-in, the stored "account.json", the account refresh and the daily
// usage fetch, against an account API server on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "core/state.h"
#include "directory/account.h"
#include "directory_fixtures.h"
#include "support/temp_dir.h"
#include "v2/daily_usage.h"

namespace quorrel::test {
namespace {

// The tests drive login(), refreshAccount() and v2fetchDaily() against a loopback server, then
// compare what is left in memory, in the stored file and in the log. The fixture stores a list
// pointing at that server before each test; the StoredAccount tests need no server and only load
// and save. The state in memory is shared and guarded by mu. The small helpers take that lock
// themselves, so tests call them before locking mu for their own reads.
std::optional<json> currentAccount() {
  std::lock_guard lock(mu);
  return accountDoc;
}

// Puts a sign-in in place in memory and on disk, or removes both when given nullopt. saveAccount()
// is given no document and works from accountDoc, so the assignment has to come first. A failed
// ASSERT in here only leaves this helper; the calling test goes on.
void setAccount(std::optional<json> doc) {
  {
    std::lock_guard lock(mu);
    accountDoc = std::move(doc);
  }
  ASSERT_TRUE(saveAccount());
}

std::optional<std::string> storedAccountText() { return readFile(accountFilePath()); }

size_t logSize() {
  std::lock_guard lock(mu);
  return logLines.size();
}

// The members are built before SetUp() runs, so the temporary home is in place when the list is
// stored. The server answers 200 with "{}" until a test sets something else.
class Account : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.started());
    storeList(json{{"api", {server.url()}}, {"api_pin_sha256", server.pin()}});
  }
  TempHome home;
  ApiServer server{"127.0.30.20"};
};

TEST_F(Account, SignInStoresTheAnswerAndSavesIt) {
  // Only the token, account and config are kept: "extra" is dropped, and the config this answer
  // lacks is stored as null.
  server.answer(200, json{{"token", "T1"}, {"account", {{"username", "Alice"}}}, {"extra", 1}});
  EXPECT_EQ(login("alice", "pa ss"), std::nullopt);

  json expected{{"token", "T1"}, {"account", {{"username", "Alice"}}}, {"config", nullptr}};
  EXPECT_EQ(currentAccount(), expected);
  EXPECT_EQ(storedAccountText(), writeCompact(expected));
  struct stat info {};
  ASSERT_EQ(::stat(accountFilePath().c_str(), &info), 0);
  // The mask leaves the permission bits: the file holds a token, so only its owner may read or
  // write it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(logLines.empty());
    // The log names the user as typed, "alice", not as the account spells it, "Alice".
    EXPECT_TRUE(logLines.front().ends_with("  Logged in as alice (saved for next time)."))
        << logLines.front();
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/login");
  // Parsing the body makes the comparison independent of the order of its keys.
  EXPECT_EQ(json::parse(seen[0].body), json({{"username", "alice"}, {"password", "pa ss"}}));
  EXPECT_EQ(seen[0].authorization, "(none)");
}

TEST_F(Account, FailedSignInsReportTheirTextAndChangeNothing) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The first two texts contain "wrong" in lower case and are replaced by the unknown-username
  // message. "Wrong password" with a capital is shown as it came, so case matters. Where the body
  // is empty, is not JSON or has an "error" that is no string, the message is built from the
  // status.
  const Case cases[] = {
      {401, R"({"error":"wrong password"})", "Unknown username. Check it and try again."},
      {404, R"({"error":"user is wrong"})", "Unknown username. Check it and try again."},
      {401, R"({"error":"Wrong password"})", "Wrong password"},
      {403, R"({"error":"Account suspended"})", "Account suspended"},
      {500, "", "login failed (500)"},
      {400, R"({"error":5})", "login failed (400)"},
      {502, "<html>bad gateway</html>", "login failed (502)"},
  };
  // An earlier sign-in is in place, so a failed attempt that cleared or overwrote it would show
  // both in memory and in the file.
  json earlier{{"token", "OLD"}};
  setAccount(earlier);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server.answer(c.status, c.body);
    EXPECT_EQ(login("bob", "pw"), c.error);
    EXPECT_EQ(currentAccount(), earlier);
    EXPECT_EQ(storedAccountText(), writeCompact(earlier));
  }
  EXPECT_EQ(logSize(), 0u);
}

TEST_F(Account, SignInWithoutAnAnsweringServerSaysSo) {
  TestCert other;
  // The first round uses the real server with a foreign pin, the second the right pin with an
  // address that refuses connections. Both must give the same message, so a pin mismatch is not
  // shown to the user as such.
  for (const std::string& pin : {other.sha256Hex, server.pin()}) {
    std::string base = pin == server.pin() ? refusingBase() : server.url();
    storeList(json{{"api", {base}}, {"api_pin_sha256", pin}});
    EXPECT_EQ(login("bob", "pw"), "Could not reach the server. Check your internet and try again.");
  }
  EXPECT_TRUE(server.seen().empty());
  EXPECT_EQ(currentAccount(), std::nullopt);
  EXPECT_FALSE(storedAccountText().has_value());
  EXPECT_EQ(logSize(), 0u);
}

TEST_F(Account, RefreshAppliesTheAnswerByStatus) {
  const json start{{"token", "T1"}, {"account", {{"used_bytes", 1}}}, {"config", {{"exits", 1}}}};
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<json> after;  // nullopt: signed out
  };
  // A 200 replaces both parts, so a missing config becomes null, but the token "NEW" is ignored
  // and "T1" stays. A 403 replaces the account only when it brings one that is not null, and keeps
  // the config. A 500 changes nothing even though its body holds an account. Only the 401 removes
  // the sign-in.
  const Case cases[] = {
      {"200 replaces account and config", 200, R"({"account":{"used_bytes":2},"token":"NEW"})",
       json{{"token", "T1"}, {"account", {{"used_bytes", 2}}}, {"config", nullptr}}},
      {"403 with account replaces only it", 403, R"({"account":{"used_bytes":3}})",
       json{{"token", "T1"}, {"account", {{"used_bytes", 3}}}, {"config", {{"exits", 1}}}}},
      {"403 without account", 403, R"({"error":"expired"})", start},
      {"403 with a null account", 403, R"({"account":null})", start},
      {"500", 500, R"({"account":{"used_bytes":9}})", start},
      {"401 signs out", 401, "{}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same sign-in, since the one before may have changed or removed it.
    setAccount(start);
    server.answer(c.status, c.body);
    refreshAccount();
    EXPECT_EQ(currentAccount(), c.after);
    if (c.after)
      EXPECT_EQ(storedAccountText(), writeCompact(*c.after));
    else
      EXPECT_FALSE(storedAccountText().has_value());
  }
  for (const SeenRequest& seen : server.seen()) {
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.path, "/api/config");
    EXPECT_EQ(seen.authorization, "Bearer T1");
  }
  // One request per case: no status makes the refresh try again.
  EXPECT_EQ(server.seen().size(), std::size(cases));
  // Only the revoked sign-in is told to the user.
  EXPECT_EQ(logSize(), 1u);
  std::lock_guard lock(mu);
  ASSERT_FALSE(logLines.empty());
  EXPECT_TRUE(logLines.front().ends_with("  Your sign-in has expired. Please sign in again."));
}

// An empty object still counts as a sign-in, so the refresh does send its request, but there is no
// token to put in a header. Without any stored account it would send nothing.
TEST_F(Account, RefreshOfAnEmptyStoredAccountSendsNoToken) {
  ASSERT_TRUE(writeTextFile(accountFilePath(), "{}"));
  loadAccount();
  ASSERT_EQ(currentAccount(), json::object());
  server.answer(200, json{{"account", {{"username", "x"}}}});
  refreshAccount();
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].authorization, "(none)");
}

TEST_F(Account, RefreshAndUsageDoNothingWhenSignedOutOrUnanswered) {
  refreshAccount();
  v2fetchDaily();
  EXPECT_TRUE(server.seen().empty());

  const json start{{"token", "T1"}, {"account", {{"used_bytes", 1}}}};
  setAccount(start);
  // The pin stays right and only the address changes, so the calls fail for want of an answer.
  // That must not be taken for a refusal: the sign-in stays.
  storeList(json{{"api", {refusingBase()}}, {"api_pin_sha256", server.pin()}});
  refreshAccount();
  v2fetchDaily();
  EXPECT_EQ(currentAccount(), start);
  std::lock_guard lock(mu);
  EXPECT_FALSE(dailyUsage.has_value());
}

// The answer is held back until the sign-in has changed under the call.
TEST_F(Account, LateAnswersForAnotherSignInAreDropped) {
  for (bool signOut : {true, false}) {
    SCOPED_TRACE(signOut ? "signed out meanwhile" : "other account meanwhile");
    std::optional<json> replacement;
    if (!signOut) replacement = json{{"token", "T2"}, {"account", {{"username", "b"}}}};
    // The plus turns each lambda into a plain function pointer. Without it the two would have
    // different types and could not share one braced list.
    for (auto call : {+[] { refreshAccount(); }, +[] { v2fetchDaily(); }}) {
      setAccount(json{{"token", "T1"}});
      {
        std::lock_guard lock(mu);
        // With the usage cleared first, a value found at the end could only have come from the
        // late answer.
        dailyUsage.reset();
      }
      // One body serves both calls: the refresh would take "account" from it, the usage fetch
      // "daily".
      server.answer(200, json{{"account", {{"username", "a"}}}, {"daily", {1, 2}}});
      // A promise can be fulfilled only once, so each round makes its own pair. The order they
      // force is: the request reaches the server, the sign-in changes, the answer goes out.
      std::promise<void> requested, changed;
      std::shared_future<void> changedFuture = changed.get_future().share();
      // Runs on the server's thread. The fixture has released its own lock by then, so waiting
      // here holds up only this answer.
      server.beforeAnswer = [&] {
        requested.set_value();
        changedFuture.wait();
      };
      std::thread caller(call);
      requested.get_future().wait();
      // By now the call has sent its request with "T1" and is waiting, so the change falls between
      // request and answer.
      setAccount(replacement);
      changed.set_value();
      caller.join();
      // The hook refers to this round's promises and must be gone before they are destroyed. The
      // caller has been joined, so no answer is still waiting in it.
      server.beforeAnswer = nullptr;

      EXPECT_EQ(currentAccount(), replacement);
      std::lock_guard lock(mu);
      EXPECT_FALSE(dailyUsage.has_value());
    }
  }
}

TEST_F(Account, UsageKeepsTheLastDailyArray) {
  setAccount(json{{"token", "T1"}});
  const json daily = json::parse(R"([{"day":"2026-12-14","bytes":5},{"day":"2026-12-15","bytes":7}])");
  struct Case {
    int status;
    json body;
  };
  // The first case has to come first, as it stores the array the others must leave alone: an
  // answer without "daily", one where "daily" is an object instead of an array, and a 500 whose
  // empty array would otherwise wipe it.
  const Case cases[] = {
      {200, json{{"daily", daily}}},
      {200, json{{"used", 1}}},
      {200, json{{"daily", {{"day", 1}}}}},
      {500, json{{"daily", json::array()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    server.answer(c.status, c.body);
    v2fetchDaily();
    std::lock_guard lock(mu);
    EXPECT_EQ(dailyUsage, daily);
  }
  auto seen = server.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].path, "/api/me");
  EXPECT_EQ(seen[0].authorization, "Bearer T1");
}

// A 401 to either account call is a refusal of the sign-in, handed to the
// sign-in's ending with the token it refused and the reason to show: the
// service's own words when its answer has them (a disabled account is told
// where to turn), kept to one line of bounded length; else that the
// sign-in expired.
TEST_F(Account, ARefusalByEitherCallEndsTheSignInWithTheServicesReason) {
  const std::string expired = "Your sign-in has expired. Please sign in again.";
  const std::string disabled = "This account has been disabled. Write to support@quorrel.test for help.";
  const std::string by = "The service ended your sign-in: ";  // 32 bytes
  // A 2-byte "é" across the cut (297 bytes, room left for "…") goes whole:
  // 296 bytes and "…".
  const std::string longText = std::string(264, 'x') + "\xC3\xA9" + std::string(50, 'y');
  struct Case {
    const char* name;
    std::string body;
    std::string reason;
  };
  // Text that is only white space counts as no text. Each of "\r" and "\n" becomes one space,
  // hence two in the joined line. The long reason would be 32 + 264 + 2 + 50 = 348 bytes; it is
  // cut to 296 and the 3-byte "…" makes 299.
  const Case cases[] = {
      {"the service says why", json{{"error", disabled}}.dump(), by + disabled},
      {"no body", "", expired},
      {"no error member", "{}", expired},
      {"an empty text", R"({"error":""})", expired},
      {"only white space", R"({"error":" \n\t "})", expired},
      {"not a text", R"({"error":{"code":7}})", expired},
      {"not JSON", "<html>401</html>", expired},
      {"lines made one", R"({"error":"Disabled.\r\nWrite to us."})", by + "Disabled.  Write to us."},
      {"too long", json{{"error", longText}}.dump(), by + std::string(264, 'x') + "\xE2\x80\xA6"},
  };
  const auto saved = signInEnding();
  std::vector<std::pair<std::string, std::string>> refused;
  // The wrapper notes each refusal and then passes it to the saved ending, so the account, the
  // file and the log still change as they do in normal use.
  signInEnding() = [&](const std::string& token, const std::string& reason) {
    refused.emplace_back(token, reason);
    saved(token, reason);
  };
  for (const Case& c : cases) {
    for (auto call : {+[] { refreshAccount(); }, +[] { v2fetchDaily(); }}) {
      SCOPED_TRACE(c.name);
      refused.clear();
      setAccount(json{{"token", "T1"}, {"account", {{"username", "a"}}}});
      server.answer(401, c.body);
      call();
      EXPECT_EQ(currentAccount(), std::nullopt);
      EXPECT_FALSE(storedAccountText().has_value());
      // Exactly one refusal per call, carrying the token that was sent and not just the fact of a
      // 401.
      EXPECT_EQ(refused, (std::vector<std::pair<std::string, std::string>>{{"T1", c.reason}}));
      EXPECT_LE(c.reason.size(), refusalReasonLimit);
      std::lock_guard lock(mu);
      EXPECT_EQ(signOutReason, c.reason);
      ASSERT_FALSE(logLines.empty());
      // The log is not emptied between rounds, so this also relies on new lines being put at the
      // front.
      EXPECT_TRUE(logLines.front().ends_with("  " + c.reason)) << logLines.front();
    }
  }
  // The wrapper holds references to locals of this test and must not outlive them.
  signInEnding() = saved;
}

TEST(StoredAccount, OnlyAJsonObjectSignsIn) {
  struct Case {
    std::optional<std::string> file;
    std::optional<json> doc;
  };
  // Any JSON object signs in, even an empty one. Valid JSON of another kind, text cut off in the
  // middle and an empty file all leave the user signed out, just as no file does.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"{}", json::object()},
      {R"({"token":"T","account":{"username":"a"},"config":null})",
       json{{"token", "T"}, {"account", {{"username", "a"}}}, {"config", nullptr}}},
      {"null", std::nullopt},
      {"[1,2]", std::nullopt},
      {R"({"token":"T")", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    // A fresh home for each case keeps one case's file from being loaded by the next.
    TempHome home;
    if (c.file) {
      ASSERT_TRUE(writeTextFile(accountFilePath(), *c.file));
    }
    loadAccount();
    EXPECT_EQ(currentAccount(), c.doc);
    EXPECT_EQ(readFile(accountFilePath()), c.file) << "loading never rewrites the file";
  }
}

TEST(StoredAccount, SaveWritesOrDeletesTheFile) {
  TempHome home;
  setAccount(json{{"token", "T"}, {"account", {{"b", 1}, {"a", "<x>"}}}});
  EXPECT_EQ(readFile(accountFilePath()), writeCompact(json{{"token", "T"}, {"account", {{"a", "<x>"}, {"b", 1}}}}));
  // What was saved must load as the same document, so saving and parsing have to agree.
  EXPECT_EQ(parseObject(readFile(accountFilePath()).value_or("")), currentAccount());
  setAccount(std::nullopt);
  EXPECT_FALSE(readFile(accountFilePath()).has_value());
  setAccount(std::nullopt);  // deleting what is gone is fine
  EXPECT_FALSE(readFile(accountFilePath()).has_value());
}

// Routes are built from an account's exit keys: a sign-in or new keys make
// the listed routes (and the last failure) stale; an unchanged refresh keeps them.
TEST_F(Account, SignInAndNewKeysDiscardTheRoutesOfBefore) {
  // Puts in one route and a recorded failure, so that discarding them is visible afterwards. Both
  // lambdas lock mu themselves and are called outside any other lock.
  auto listSomeRoutes = [] {
    std::lock_guard lock(mu);
    routeList = {std::make_shared<Route>()};
    failRoute = "R|E|ss";
    failMessage = "Couldn't connect";
  };
  auto routesLeft = [] {
    std::lock_guard lock(mu);
    return routeList.size();
  };
  const json config = {{"exits", {{"E", "key-1"}}}};
  server.answer(200, json{{"token", "T1"}, {"account", {{"username", "A"}}}, {"config", config}});
  listSomeRoutes();
  EXPECT_EQ(login("alice", "pw"), std::nullopt);
  EXPECT_EQ(routesLeft(), 0u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(failRoute, "");
  }

  // The sign-in emptied the list, so it is filled again; otherwise the next check could not tell
  // kept routes from discarded ones.
  listSomeRoutes();
  server.answer(200, json{{"account", {{"username", "A"}}}, {"config", config}});
  refreshAccount();
  EXPECT_EQ(routesLeft(), 1u);  // same keys: the routes stay

  // The account and the exit name "E" are unchanged and only its key goes from "key-1" to "key-2".
  // Comparing exit names alone would keep routes built with the old key.
  server.answer(200, json{{"account", {{"username", "A"}}}, {"config", {{"exits", {{"E", "key-2"}}}}}});
  refreshAccount();
  EXPECT_EQ(routesLeft(), 0u);
}

}  // namespace
}  // namespace quorrel::test
