/*
 * Turns text into json values and back. The parsers scan the raw text for nesting depth before the
 * library sees it, because later work on a value is recursive. The keyed readers go through
 * member, which answers with null where there is nothing to find, so a missing key and a value of
 * the wrong type end in the same default. The writers share one recursive function that differs
 * only by its indent and hands strings and floats to formatters of their own.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>
#include <sstream>

#include "core/text.h"

namespace quorrel {

namespace {

// member returns a reference, so its null must outlive the call; one static value serves all
// callers.
const json& nullValue() {
  static const json null;
  return null;
}

void writeString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8Length(s, i);
      if (n == 0) {
        // Bytes that aren't UTF-8 would make the document unreadable.
        out += "\\ufffd";
        // Only one byte is given up, so valid text right after a broken sequence is kept.
        ++i;
        continue;
      }
      // U+2028 and U+2029 (E2 80 A8 and E2 80 A9) are legal in JSON, but older JavaScript takes
      // them as line ends inside a string literal. The test for n == 3 comes first, so the two
      // following bytes exist.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
           static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Escaped so that the text cannot form a tag or entity when placed in HTML; a JSON reader
      // gets the same characters back.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void writeFloat(std::string& out, double d) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Zero is below 1e-6 and would otherwise take the exponent form at the end.
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  // The shortest digits that read back to the same double, then laid out
  // by hand: plain decimals from 1e-6 up to below 1e21 (1200000000, never
  // 1.2e+09), an exponent without leading zeros outside that range.
  char buf[64];
  // The text has one digit before the point: 1250 gives "1.25e+03", split below into the digits
  // "125" and the exponent 3.
  auto result = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(result.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view expText = sci.substr(e + 1);
  // from_chars accepts a minus sign but not a plus.
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);

  if (negative) out += '-';
  double magnitude = std::fabs(d);
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    if (exponent >= 0) {
      size_t intDigits = static_cast<size_t>(exponent) + 1;
      // With digits "125", exponent 3 asks for four integer digits and gives "1250"; exponent 1
      // asks for two and gives "12.5".
      if (digits.size() <= intDigits) {
        out += digits;
        out.append(intDigits - digits.size(), '0');
      } else {
        out += digits.substr(0, intDigits);
        out += '.';
        out += digits.substr(intDigits);
      }
    } else {
      out += "0.";
      // 0.00125 has exponent -3, so two zeros go between the point and "125".
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  // Outside the plain range, 1.5e-7 is written as "1.5e-7" and 1e21 as "1e+21".
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  out += std::to_string(exponent < 0 ? -exponent : exponent);
}

// Whether the first JSON value in `text` (or every value, when `wholeText`)
// nests arrays and objects deeper than `maxNestingDepth`. Parsing is not
// recursive, but copying, writing and freeing a value are; a hostile
// document must fail as malformed, not exhaust the stack later.
bool nestedTooDeep(std::string_view text, bool wholeText) {
  // Only depth is judged here. Brackets inside strings don't count, and malformed text is left for
  // the parser to refuse.
  int depth = 0;
  bool inString = false, escaped = false, opened = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      opened = true;
      // 64 open levels pass; the 65th is refused.
      if (++depth > maxNestingDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
      // The first value has closed, so nesting in the text after it, which firstObject ignores,
      // must not count.
      if (depth <= 0 && opened && !wholeText) return false;
    } else if (!wholeText && depth == 0 && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      // A scalar first value has no nesting.
      return false;
    }
  }
  return false;
}

void writeValue(std::string& out, const json& v, int indent, int depth) {
  // A negative indent means compact form: no line breaks, and no space after a colon.
  auto newline = [&](int level) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(level * indent), ' ');
  };
  switch (v.type()) {
    case json::value_t::object: {
      if (v.empty()) { out += "{}"; return; }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        writeString(out, it.key());
        out += indent < 0 ? ":" : ": ";
        writeValue(out, it.value(), indent, depth + 1);
      }
      // The closing bracket lines up with the line that opened it, one level above the members.
      newline(depth);
      out += '}';
      return;
    }
    case json::value_t::array: {
      if (v.empty()) { out += "[]"; return; }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        writeValue(out, item, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case json::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      return;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case json::value_t::number_float:
      writeFloat(out, v.get<double>());
      return;
    default:
      out += "null";
      return;
  }
}

}  // namespace

std::string str(const json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

double num(const json& value) {
  if (value.is_number_float()) return value.get<double>();
  // is_number_integer is also true for unsigned values, so this test must come first; otherwise a
  // number above the int64_t range would be read as signed.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<int64_t>());
  return 0;
}

bool truthy(const json& value) { return value.is_boolean() && value.get<bool>(); }

// The result points into `object` or at the shared null. Don't keep it beyond the life of
// `object`, and don't pass a temporary whose member is used later.
const json& member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullValue();
  auto it = object.find(key);
  return it == object.end() ? nullValue() : *it;
}

std::string str(const json& object, std::string_view key) { return str(member(object, key)); }
double num(const json& object, std::string_view key) { return num(member(object, key)); }

std::optional<int64_t> wholeNumber(const json& object, std::string_view key, int64_t low,
                                   int64_t high) {
  const json& value = member(object, key);
  // A float without a fraction counts as whole: 80.0 gives 80, while 80.5 and the string "80" give
  // nullopt.
  if (!value.is_number()) return std::nullopt;
  const double n = num(value);
  // Compared as floats first: a cast of 1e300 to an integer is undefined.
  if (!(n >= static_cast<double>(low) && n <= static_cast<double>(high)) || n != std::floor(n))
    return std::nullopt;
  const auto whole = static_cast<int64_t>(n);
  // A large bound may be rounded when converted to double: with `high` at 2^62 - 1, the value 2^62
  // passes the first test and is refused here.
  if (whole < low || whole > high) return std::nullopt;
  return whole;
}
bool truthy(const json& object, std::string_view key) { return truthy(member(object, key)); }

std::vector<json> asList(const json& value) {
  std::vector<json> out;
  if (!value.is_array()) return out;
  // Items that aren't objects are dropped, so positions in the result may differ from those in the
  // array. The items are copies.
  for (const auto& item : value)
    if (item.is_object()) out.push_back(item);
  return out;
}

std::vector<json> asList(const json& object, std::string_view key) {
  return asList(member(object, key));
}

std::optional<json> parseJSON(std::string_view text) {
  if (nestedTooDeep(text, true)) return std::nullopt;
  // The last argument turns exceptions off; a syntax error comes back as a discarded value
  // instead.
  json parsed = json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

bool readJSONEvents(std::string_view text, nlohmann::json_sax<json>& events) {
  // Text nested too deeply is refused before any event. A later error may come after `events` has
  // received parts, so its content counts only when the result is true.
  if (nestedTooDeep(text, true)) return false;
  return json::sax_parse(text.begin(), text.end(), &events);
}

std::optional<json> parseObject(std::string_view text) {
  auto parsed = parseJSON(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

json firstObject(std::string_view text) {
  if (nestedTooDeep(text, false)) return json::object();
  json value;
  // Unlike the parse call in parseJSON, the stream operator reports malformed or empty text by
  // throwing.
  try {
    // operator>> stops after the first value instead of demanding the end.
    std::istringstream in{std::string(text)};
    in >> value;
  } catch (const json::exception&) {
    return json::object();
  }
  return value.is_object() ? value : json::object();
}

std::string writeCompact(const json& value) {
  std::string out;
  writeValue(out, value, -1, 0);
  return out;
}

std::string writeDocument(const json& value) { return writeCompact(value) + '\n'; }

std::string writeIndented(const json& value) {
  std::string out;
  // One space per level: the array in {"a":[1]} puts its 1 on a line of its own behind two spaces.
  writeValue(out, value, 1, 0);
  return out;
}

}  // namespace quorrel
