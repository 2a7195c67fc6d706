// The half of login_item.h that is the same on every POSIX system: both
// systems' texts and the write, so that the Mac's text is checked on Linux.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.h"
#include "core/text.h"
#include "platform/login_item.h"
#include "platform/platform.h"

namespace quorrel::platform {

namespace {

// Neither file can name everything a path may hold: XML 1.0 has no way to
// write most control characters, and a desktop entry's string may hold
// none. Such a path is refused rather than written as a different one.
bool nameable(const std::string& path) {
  for (size_t i = 0; i < path.size();) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7f) return false;
    const size_t n = utf8Length(path, i);
    if (n == 0) return false;
    i += n;
  }
  return !path.empty();
}

std::string xmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// One argument of an Exec key. The quoting rule escapes `"`, `` ` ``, `$`
// and `\` with a backslash inside double quotes; the string rule, applied
// to the value before the quoting is read, doubles every backslash again;
// and a literal `%` is `%%`, or it would be read as a field code.
std::string execArgument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '"':
      case '`':
      case '$': out += "\\\\"; out += c; break;
      case '\\': out += "\\\\\\\\"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// The user's own path as they know it: "~/Library/..." rather than the
// full home folder.
std::string shownPath(const std::string& path) {
  const std::string home = homeDir();
  if (!home.empty() && path.compare(0, home.size() + 1, home + "/") == 0)
    return "~/" + path.substr(home.size() + 1);
  return path;
}

}  // namespace

std::optional<std::string> launchAgentText(const std::string& program) {
  if (!nameable(program)) return std::nullopt;
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n"
             "<dict>\n"
             "  <key>Label</key>\n"
             "  <string>") +
         loginItemLabel +
         "</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>\n"
         "    <string>" +
         xmlEscaped(program) +
         "</string>\n"
         "    <string>" +
         atLoginOption +
         "</string>\n"
         "  </array>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "  <key>AbandonProcessGroup</key>\n"
         "  <true/>\n"
         "</dict>\n"
         "</plist>\n";
}

std::optional<std::string> autostartEntryText(const std::string& program) {
  if (!nameable(program)) return std::nullopt;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quorrel\n"
         "Exec=" +
         execArgument(program) + " " + atLoginOption +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n";
}

std::optional<std::string> setLoginItem(const std::string& program, bool on) {
  const std::string path = loginItemPath();
  if (path.empty()) return "Could not find your home folder.";
  if (!on) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
    return "Could not remove " + shownPath(path) + " (" + std::strerror(errno) + ").";
  }
  const std::optional<std::string> text = loginItemText(program);
  if (!text)
    return "Quorrel's path has characters the system cannot start it from. Move Quorrel to the "
           "Applications folder first";
  const std::string folder = parentPath(path);
  if (!makeFolders(folder, loginItemFolderMode(), true))
    return "Could not make the folder " + shownPath(folder) + " (" + std::strerror(errno) + ").";
  if (!writeFileAtomic(path, *text, 0644))
    return "Could not write " + shownPath(path) + " (" + std::strerror(errno) + ").";
  return std::nullopt;
}

bool loginItemPresent() {
  const std::string path = loginItemPath();
  struct stat info {};
  return !path.empty() && ::lstat(path.c_str(), &info) == 0;
}

}  // namespace quorrel::platform
