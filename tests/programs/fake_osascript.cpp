// Stand-in for the AppleScript runner: accepts exactly
//   -e 'do shell script "<escaped>" with administrator privileges with prompt "<prompt>"'
// appends the script as a JSON string line to $QUORREL_TEST_SCRIPTS, undoes
// the AppleScript string escaping and runs the shell text with /bin/sh, with
// QUORREL_TEST_PRIVILEGED set. $QUORREL_TEST_CANCEL makes it fail as a
// cancelled password dialog does. A malformed script exits 2.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/json.h"

namespace {
const std::string head = "do shell script \"";
const std::string tail =
    "\" with administrator privileges with prompt "
    "\"Quorrel needs to change your network proxy settings.\"";
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "-e") != 0) return 2;
  const std::string script = argv[2];
  if (const char* record = std::getenv("QUORREL_TEST_SCRIPTS")) {
    std::string line = quorrel::json(script).dump() + "\n";
    int fd = ::open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  if (std::getenv("QUORREL_TEST_CANCEL")) return 1;
  if (script.size() < head.size() + tail.size() || script.rfind(head, 0) != 0 ||
      script.compare(script.size() - tail.size(), tail.size(), tail) != 0)
    return 2;
  const std::string escaped = script.substr(head.size(), script.size() - head.size() - tail.size());
  std::string shell;
  for (size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    if (c == '"') return 2;  // an unescaped quote would end the string
    if (c == '\\') {
      if (i + 1 >= escaped.size()) return 2;
      c = escaped[++i];
      if (c != '\\' && c != '"') return 2;
    }
    shell += c;
  }
  setenv("QUORREL_TEST_PRIVILEGED", "1", 1);
  execl("/bin/sh", "sh", "-c", shell.c_str(), static_cast<char*>(nullptr));
  return 127;
}
