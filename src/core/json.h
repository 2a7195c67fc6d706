#pragma once
// The one JSON vocabulary of the agent: nlohmann::json values (objects keep
// their members in ascending byte order of keys), the loose readers that never
// fail, and the writer whose exact output rules the page and the proxy core see.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorrel {

using json = nlohmann::json;

// Text of a string value, else "".
std::string str(const json& value);
std::string str(const json& object, std::string_view key);
// A number as a 64-bit float (integers converted), else 0.
double num(const json& value);
double num(const json& object, std::string_view key);
// The member `key` when it is a whole number from `low` to `high`; nullopt
// otherwise (missing, not a number, a fraction, out of range). What a
// stored file's numbers go through before they name a port or a process.
std::optional<int64_t> wholeNumber(const json& object, std::string_view key, int64_t low,
                                   int64_t high);
// True only for the JSON value true.
bool truthy(const json& value);
bool truthy(const json& object, std::string_view key);
// The object members of an array, in order; anything else gives an empty list.
std::vector<json> asList(const json& value);
std::vector<json> asList(const json& object, std::string_view key);
// The member, or null when the value is not an object or lacks it.
const json& member(const json& object, std::string_view key);

// Every document the agent reads (request bodies, server lists, route
// reports, account answers) goes through the parsers below, which refuse
// nesting deeper than this as malformed.
inline constexpr int maxNestingDepth = 64;

// Parses a whole document; nullopt for anything that isn't valid JSON.
std::optional<json> parseJSON(std::string_view text);
// Parses a whole document that must be an object; nullopt otherwise.
std::optional<json> parseObject(std::string_view text);
// Reads a whole document under the same rules as parseJSON, handing its
// parts to `events` as they come instead of building it: for documents from
// outside whose useful part is small (a relay's report holds megabytes that
// would be a hundred times that as values). False when the text is not valid
// JSON or `events` stopped the reading.
bool readJSONEvents(std::string_view text, nlohmann::json_sax<json>& events);
// Reads the first JSON value of `text` (anything after it is ignored) and
// returns it when it is an object; every other case gives an empty object.
json firstObject(std::string_view text);

// Compact form with the control server's escaping, no trailing line feed.
std::string writeCompact(const json& value);
// Compact form followed by one line feed: a response document.
std::string writeDocument(const json& value);
// Indented form (one space per level) for proxy-core configuration files.
std::string writeIndented(const json& value);

}  // namespace quorrel
