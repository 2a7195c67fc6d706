/*
 * Pins the exact text the JSON writers produce and what the lenient readers make of mistyped,
 * malformed or over-deep input. Writer cases build a json value and compare writeCompact,
 * writeDocument or writeIndented with literal text, and floats are parsed again to show that no
 * precision is lost. Reader cases go the other way: str, num, truthy, asList and wholeNumber look
 * up a key in a parsed document, while parseJSON, parseObject and firstObject start from raw text.
 * The first two of those report bad text as an empty result, firstObject as an empty object. The
 * tests share no state and need no order.
 */
#include <gtest/gtest.h>

#include <optional>

#include "core/json.h"

namespace quorrel {
namespace {

struct WriterCase {
  const char* name;
  json value;
  const char* compact;
};

TEST(JsonWriter, CompactFormFollowsTheOutputRules) {
  const WriterCase cases[] = {
      {"keys in byte order", json{{"b", 1}, {"a", 2}, {"B", 3}, {"aa", 4}},
       R"({"B":3,"a":2,"aa":4,"b":1})"},
      {"html characters escaped", json("<a href=\"x\">&</a>"),
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line and paragraph separators escaped", json("a\u2028b\u2029c"), R"("a\u2028b\u2029c")"},
      {"other non-ASCII stays UTF-8", json("via A → B · Trojan"), "\"via A → B · Trojan\""},
      {"control characters escaped", json(std::string("a\nb\tc\x01", 6)), R"("a\nb\tc\u0001")"},
      {"invalid UTF-8 replaced", json(std::string("a\xff" "b")), R"("a\ufffdb")"},
      {"integers without a point", json{{"n", 42}, {"m", -7}}, R"({"m":-7,"n":42})"},
      {"whole float written as integer", json(12.0), "12"},
      {"shortest float form", json(0.1), "0.1"},
      {"float keeps its fraction", json(1234.5), "1234.5"},
      {"negative float", json(-1.0), "-1"},
      {"empty containers", json{{"a", json::array()}, {"o", json::object()}}, R"({"a":[],"o":{}})"},
      {"nested array", json{{"x", {1, "two", nullptr, true}}}, R"({"x":[1,"two",null,true]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(writeCompact(c.value), c.compact) << c.name;
}

TEST(JsonWriter, DocumentEndsWithOneLineFeed) {
  EXPECT_EQ(writeDocument(json::object()), "{}\n");
  EXPECT_EQ(writeDocument(json{{"error", "x"}}), "{\"error\":\"x\"}\n");
}

TEST(JsonWriter, IndentedFormUsesOneSpacePerLevel) {
  // The extra braces around the tag and port pairs make "outbounds" an array holding one object.
  // Keys are given out of order on purpose: the output sorts "log" before "outbounds" and "port"
  // before "tag".
  json config = {{"outbounds", {{{"tag", "proxy"}, {"port", 2087}}}}, {"log", json::object()}};
  EXPECT_EQ(writeIndented(config),
            "{\n"
            " \"log\": {},\n"
            " \"outbounds\": [\n"
            "  {\n"
            "   \"port\": 2087,\n"
            "   \"tag\": \"proxy\"\n"
            "  }\n"
            " ]\n"
            "}");
}

TEST(JsonWriter, FloatsReadBackToTheSameValue) {
  // Values such as 1.0 / 3.0 have no exact decimal form, so the writer must give enough digits to
  // pick out the same double again. 9999.0 is written without a point and still compares equal
  // once read as a double.
  for (double d : {0.1, 1.0 / 3.0, 123.456, 1e-7, 9999.0, 5e300}) {
    auto text = writeCompact(json(d));
    EXPECT_EQ(json::parse(text).get<double>(), d) << text;
  }
}

TEST(LooseReaders, NeverFailAndReadWrongTypesAsZero) {
  json doc = json::parse(R"({"s":"text","n":3,"f":2.5,"b":true,"bs":"true","z":null,
                             "list":[{"a":1},2,"x",{"b":2},null],"o":{"k":1}})");
  EXPECT_EQ(str(doc, "s"), "text");
  EXPECT_EQ(str(doc, "n"), "");
  EXPECT_EQ(str(doc, "missing"), "");
  EXPECT_EQ(num(doc, "n"), 3.0);
  EXPECT_EQ(num(doc, "f"), 2.5);
  EXPECT_EQ(num(doc, "s"), 0.0);
  EXPECT_EQ(num(doc, "z"), 0.0);
  EXPECT_TRUE(truthy(doc, "b"));
  EXPECT_FALSE(truthy(doc, "bs"));
  EXPECT_FALSE(truthy(doc, "n"));
  EXPECT_FALSE(truthy(doc, "missing"));
  // Of the five entries only the two objects survive, in their order; 2, "x" and null are dropped,
  // so callers can read keys from the entries without checking types.
  auto list = asList(doc, "list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(num(list[0], "a"), 1.0);
  EXPECT_EQ(num(list[1], "b"), 2.0);
  EXPECT_TRUE(asList(doc, "o").empty());
  EXPECT_TRUE(asList(doc, "missing").empty());
  // Readers on a value that isn't an object at all.
  EXPECT_EQ(str(json::array(), "s"), "");
  EXPECT_EQ(num(json("x"), "n"), 0.0);
}

// Numbers of stored files go through this before they name a port or a
// process: anything but a whole number in range is refused, never cast.
TEST(LooseReaders, WholeNumbersInRangeOnly) {
  // "huge" is the largest unsigned 64-bit value, which a cast to int64_t would turn into -1.
  // "float" is accepted because 443.0 has no fraction, unlike 80.5.
  const json doc = json::parse(R"({"small": 1, "top": 65535, "big": 1e300, "negative": -1,
    "half": 80.5, "text": "80", "null": null, "huge": 18446744073709551615, "float": 443.0})");
  struct Case {
    const char* key;
    std::optional<int64_t> want;
  };
  const Case cases[] = {{"small", 1},          {"top", 65535},          {"big", std::nullopt},
                        {"negative", std::nullopt}, {"half", std::nullopt}, {"text", std::nullopt},
                        {"null", std::nullopt},     {"huge", std::nullopt}, {"float", 443},
                        {"missing", std::nullopt}};
  // Both bounds are inclusive: 65535 passes with 65535 as the upper one.
  for (const Case& c : cases) EXPECT_EQ(wholeNumber(doc, c.key, 0, 65535), c.want) << c.key;
  // The same 1 that passed above is refused once the lower bound is 2.
  EXPECT_EQ(wholeNumber(doc, "small", 2, 10), std::nullopt);
}

TEST(LooseReaders, FirstObjectOfARequestBody) {
  struct Case {
    const char* body;
    json expected;
  } cases[] = {
      {"", json::object()},
      {"null", json::object()},
      {"[1,2]", json::object()},
      {"\"text\"", json::object()},
      {"{not json", json::object()},
      {R"({"t":"auto"})", json{{"t", "auto"}}},
      {R"( {"t":"loc","c":"DE"} trailing garbage)", json{{"c", "DE"}, {"t", "loc"}}},
      {R"({"a":1}{"b":2})", json{{"a", 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(firstObject(c.body), c.expected) << c.body;
}

TEST(LooseReaders, ParseObjectRejectsEverythingButAWholeObject) {
  EXPECT_TRUE(parseObject(R"({"a":1})").has_value());
  // "{}x" is refused here, although firstObject accepts text after its object.
  for (const char* text : {"", "null", "[]", "{}x", "{\"a\":", "3"})
    EXPECT_FALSE(parseObject(text).has_value()) << text;
}

// Plain digits run up to just below 1e21 and down to at least 0.000001; 1e21 and 2.5e-7 take an
// exponent, without zero padding.
TEST(JsonWriter, FloatsArePlainDecimalsInsideTheUsualRangeAndShortExponentsOutside) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1200000000.0, "1200000000"},      // used bytes held as a float
      {1e20, "100000000000000000000"},   // largest power below the switch
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {0.00000123, "0.00000123"},
      {2.5e-7, "2.5e-7"},
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {0.5, "0.5"},
      {-1234.25, "-1234.25"},
      {-1200000000.0, "-1200000000"},
      {-2.5e-7, "-2.5e-7"},
      {0.0, "0"},
      {-0.0, "-0"},
      {9999.0, "9999"},
      {3.5, "3.5"},
  };
  for (const auto& c : cases) {
    std::string text = writeCompact(json(c.value));
    // The sign of -0.0 is checked only here, since the numeric comparison below treats 0 and -0 as
    // equal.
    EXPECT_EQ(text, c.text) << c.value;
    auto back = parseJSON(text);
    ASSERT_TRUE(back.has_value()) << text;
    // (-0 reads back as the integer 0 here; a browser keeps its sign.)
    EXPECT_EQ(num(*back), c.value) << text;
  }
}

TEST(JsonReader, DocumentsNestedTooDeeplyAreMalformed) {
  // Builds balanced brackets, so nested(2, '[', ']') is "[[]]" and a refusal can only come from
  // the depth.
  auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<size_t>(depth), open) + std::string(static_cast<size_t>(depth), close);
  };
  EXPECT_TRUE(parseJSON(nested(maxNestingDepth, '[', ']')).has_value());
  EXPECT_FALSE(parseJSON(nested(maxNestingDepth + 1, '[', ']')).has_value());
  EXPECT_FALSE(parseJSON(nested(5000, '[', ']')).has_value());
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(parseJSON("{\"a\":\"" + nested(500, '[', ']') + "\"}").has_value());
  // One outer object and 100 inner ones make 101 levels, matched by 101 closing braces: the text
  // is valid JSON apart from its depth.
  std::string deepObject = "{\"sel\":";
  for (int i = 0; i < 100; ++i) deepObject += "{\"a\":";
  deepObject += "1" + std::string(101, '}');
  EXPECT_FALSE(parseObject(deepObject).has_value());
  EXPECT_EQ(firstObject(deepObject), json::object());
  EXPECT_EQ(firstObject("{\"sel\":" + nested(5000, '[', ']') + "}"), json::object());
  // Only the first value counts for a request body.
  EXPECT_EQ(firstObject("{\"t\":\"auto\"} " + nested(100, '[', ']')), (json{{"t", "auto"}}));
}

}  // namespace
}  // namespace quorrel
