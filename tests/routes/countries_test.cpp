/*
 * Checks how a country name becomes a two-letter code, which country an exit counts under, and how
 * the chosen country is read from country.txt. The pure lookups get inline JSON, while the others
 * work on a data folder that the fixture creates and on the exits it writes to servers.json there.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "routes/countries.h"
#include "routes/route_fixtures.h"

namespace quorrel {
namespace {

using test::DataFolderTest;

TEST(CountryCodes, MappedNamesElseFirstTwoBytes) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"UK", "GB"},
      {"United Kingdom", "GB"},
      {"USA", "US"},
      {"United States", "US"},
      {"T\xC3\xBCrkiye", "TR"},
      {"UAE", "AE"},
      {"Spain", "SP"},
      // Matching is byte for byte: another spelling falls back.
      {"germany", "GE"},
      {"GERMANY", "GE"},
      {"uk", "UK"},
      {"ab", "AB"},
      {"x", "??"},
      {"", "??"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codeOf(c.name), c.want);
  }
  EXPECT_EQ(countryCodes.size(), 13u);
}

// A country that is empty or not text falls back to the name, and an exit with neither gives an
// empty string.
TEST(CountryCodes, CountryOfPrefersANonEmptyCountry) {
  EXPECT_EQ(countryOf({{"name", "Berlin"}, {"country", "Germany"}}), "Germany");
  EXPECT_EQ(countryOf({{"name", "Berlin"}, {"country", ""}}), "Berlin");
  EXPECT_EQ(countryOf({{"name", "Berlin"}, {"country", 49}}), "Berlin");
  EXPECT_EQ(countryOf({{"country", nullptr}}), "");
  EXPECT_EQ(countryOf(json::object()), "");
}

class CountriesOfList : public DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    useExits(json::parse(R"([
      {"name": "Berlin", "country": "Germany"},
      "not an exit",
      {"name": "Zurich", "country": "Switzerland"},
      {"name": "Frankfurt", "country": "Germany"},
      {"name": "Solo"},
      {},
      {"country": ""},
      {"name": "Zurich", "country": "Elsewhere"}
    ])"));
  }
};

// Frankfurt repeats Germany and adds nothing; the last two nameless exits share one empty entry;
// the second Zurich still adds "Elsewhere".
TEST_F(CountriesOfList, EachCountryOnceAtItsFirstExit) {
  EXPECT_EQ(countries(), (std::vector<std::string>{"Germany", "Switzerland", "Solo", "", "Elsewhere"}));
}

// The lookup stops at the first Zurich, so "Elsewhere" is listed by countries() yet never returned
// here.
TEST_F(CountriesOfList, ExitCountryFromTheFirstExitOfThatName) {
  EXPECT_EQ(exitCountry("Frankfurt"), "Germany");
  EXPECT_EQ(exitCountry("Zurich"), "Switzerland");
  EXPECT_EQ(exitCountry("Solo"), "Solo");
  // Unknown exits stand for themselves, so their code is their own name's.
  EXPECT_EQ(exitCountry("Narnia"), "Narnia");
  EXPECT_EQ(codeOf(exitCountry("Narnia")), "NA");
  EXPECT_EQ(codeOf(exitCountry("UK")), "GB");
}

// Only the ends are trimmed, so the space inside "United Kingdom" stays.
TEST_F(DataFolderTest, ChosenCountryIsTheTrimmedFileContent) {
  EXPECT_EQ(countryFile(), folder_.path() + "/country.txt");
  EXPECT_EQ(chosenCountry(), "") << "missing file";
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {"Germany\n", "Germany"},
      {" \tUnited Kingdom \r\n", "United Kingdom"},
      {"", ""},
      {" \n\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_TRUE(writeFileAtomic(countryFile(), c.content));
    EXPECT_EQ(chosenCountry(), c.want);
  }
}

TEST_F(DataFolderTest, ChosenCountryOfAnUnreadableFileIsEmpty) {
  // A folder where the file should be cannot be read as text.
  ASSERT_EQ(::mkdir(countryFile().c_str(), 0700), 0);
  EXPECT_EQ(chosenCountry(), "");
}

TEST_F(DataFolderTest, CountriesOfAListWithoutExitsIsEmpty) {
  useExits(json::array());
  EXPECT_TRUE(countries().empty());
  EXPECT_EQ(exitCountry("Berlin"), "Berlin");
}

}  // namespace
}  // namespace quorrel
