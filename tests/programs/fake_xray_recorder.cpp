// Stands in for the proxy core: records how it was started into
// "<argv[0]>.record" (arguments, working folder, whether standard input,
// output and error are the null device, and the text of the file after "-c"),
// then stays up until it is killed, as the real core does.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "core/files.h"
#include "core/json.h"

namespace {
bool isNullDevice(int fd) {
  struct stat st{}, null{};
  return fstat(fd, &st) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) &&
         st.st_rdev == null.st_rdev;
}
}  // namespace

int main(int argc, char** argv) {
  using quorrel::json;
  json record = json::object();
  json args = json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  record["argv"] = args;
  char cwd[PATH_MAX];
  record["cwd"] = getcwd(cwd, sizeof cwd) ? cwd : "";
  record["stdioNull"] = json::array({isNullDevice(0), isNullDevice(1), isNullDevice(2)});
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "-c")
      record["config"] = quorrel::readFile(argv[i + 1]).value_or("<unreadable>");
  // Whole or not at all, so the test never reads half a record.
  if (!quorrel::writeFileAtomic(std::string(argv[0]) + ".record", quorrel::writeCompact(record)))
    return 1;
  for (;;) pause();
}
