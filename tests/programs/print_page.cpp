// Writes a page exactly as the agent holds it to standard output, so the
// browser tests drive the bytes that ship rather than the file in web/.
//   print_page main | old
#include <cstdio>
#include <cstring>

#include "core/embedded.h"

int main(int argc, char** argv) {
  const char* which = argc > 1 ? argv[1] : "main";
  std::string_view page;
  if (std::strcmp(which, "main") == 0) {
    page = quorrel::embedded::mainPage;
  } else if (std::strcmp(which, "old") == 0) {
    page = quorrel::embedded::oldPage;
  } else {
    std::fprintf(stderr, "usage: print_page main|old\n");
    return 2;
  }
  if (std::fwrite(page.data(), 1, page.size(), stdout) != page.size()) return 1;
  return std::fflush(stdout) == 0 ? 0 : 1;
}
