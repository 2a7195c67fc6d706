/*
 * Looks up and edits headers for requests and answers. Lookups share one linear search that
 * ignores ASCII case and yields the first match, while setHeader replaces in place, so building an
 * answer through it never doubles a name.
 */
#include "control/http_message.h"

namespace quorrel {

namespace {

// The pointer refers into the list itself and is valid only until the list changes; null means no
// such header.
const std::string* findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (sameHeaderName(key, name)) return &value;
  return nullptr;
}

}  // namespace

bool sameHeaderName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool HttpRequest::hasHeader(std::string_view name) const { return findHeader(headers, name); }

// Gives an empty string for a missing header and for an empty one alike; hasHeader tells them
// apart.
std::string HttpRequest::header(std::string_view name) const {
  const std::string* value = findHeader(headers, name);
  return value ? *value : std::string();
}

size_t HttpRequest::headerCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& [key, value] : headers)
    if (sameHeaderName(key, name)) ++n;
  return n;
}

void HttpResponse::setHeader(std::string_view name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (sameHeaderName(key, name)) {
      // The name keeps its earlier spelling and position; only the value changes.
      existing = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

bool HttpResponse::hasHeader(std::string_view name) const { return findHeader(headers, name); }

std::string HttpResponse::header(std::string_view name) const {
  const std::string* value = findHeader(headers, name);
  return value ? *value : std::string();
}

void HttpResponse::setContent(std::string content, std::string_view type) {
  body = std::move(content);
  if (!type.empty()) setHeader("Content-Type", std::string(type));
}

}  // namespace quorrel
