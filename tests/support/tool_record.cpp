/*
 * Cuts a record file into lines and parses them one by one; recordedArgs builds on the parsed
 * documents.
 */
#include "support/tool_record.h"

#include "core/files.h"

namespace quorrel::test {

std::vector<json> recordLines(const std::string& path) {
  std::vector<json> out;
  std::string text = readFile(path).value_or("");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline ends at the end of the text.
    if (end == std::string::npos) end = text.size();
    if (auto doc = parseJSON(text.substr(start, end - start))) out.push_back(*doc);
    start = end + 1;
  }
  return out;
}

std::vector<std::vector<std::string>> recordedArgs(const std::string& path) {
  std::vector<std::vector<std::string>> out;
  for (const json& line : recordLines(path)) {
    std::vector<std::string> args;
    for (const json& arg : member(line, "args"))
      if (arg.is_string()) args.push_back(arg.get<std::string>());
    // A call without string arguments still adds an empty list, so positions match those of
    // recordLines.
    out.push_back(std::move(args));
  }
  return out;
}

}  // namespace quorrel::test
