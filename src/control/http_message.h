#pragma once
// One request and its answer as the control server's handlers see them,
// independent of the HTTP library underneath. Plain values: no locks, no I/O.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorrel {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // as sent, case kept: "post" is not "POST"
  std::string path;    // without the query
  HeaderList headers;  // in arrival order
  std::string body;

  // Header names match regardless of case; the first value counts.
  bool hasHeader(std::string_view name) const;
  std::string header(std::string_view name) const;
  size_t headerCount(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  HeaderList headers;
  std::string body;

  void setHeader(std::string_view name, std::string value);
  bool hasHeader(std::string_view name) const;
  std::string header(std::string_view name) const;
  // Sets the body and, when `type` is not empty, its Content-Type.
  void setContent(std::string content, std::string_view type);
};

// ASCII case-insensitive equality, the rule for header names.
bool sameHeaderName(std::string_view a, std::string_view b);

}  // namespace quorrel
