#include <string_view>

#include "core/text.h"
#include "platform/notify.h"
#include "platform/process.h"

namespace quorrel::platform {

namespace {

// `text` as a GVariant string literal. gdbus reads every argument of a call
// as GVariant text, so a bare text would be parsed: `"x"` would lose its
// quotes, `@s 'y'` would become y, and one that starts with a dash would be
// taken as an option. Quoted, with backslashes, quotes and control
// characters escaped, it is one string and nothing else. Bytes that are not
// UTF-8 (which the format refuses) become U+FFFD.
std::string variantString(std::string_view text) {
  std::string out = "\"";
  for (size_t at = 0; at < text.size();) {
    const size_t length = utf8Length(text, at);
    if (length == 0) {
      out += "\\ufffd";
      ++at;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += formatted("\\u%04x", c);
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out + "\"";
}

}  // namespace

std::string& gdbusPath() {
  static std::string& path = *new std::string("/usr/bin/gdbus");
  return path;
}

std::string showNotification(const std::string& title, const std::string& text) {
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints,
  // expire_timeout), each argument typed in its own text so that the call
  // means the same whether or not the service describes its methods. None
  // starts with a dash, so none is read as an option of gdbus.
  const CommandResult result = runCommand(
      gdbusPath(), {"call", "--session", "--timeout", "5",
                    "--dest", "org.freedesktop.Notifications",
                    "--object-path", "/org/freedesktop/Notifications",
                    "--method", "org.freedesktop.Notifications.Notify",
                    "\"Quorrel\"", "uint32 0", "\"\"", variantString(title), variantString(text),
                    "@as []", "@a{sv} {}", "int32 -1"});
  if (result.status == 0) return "";
  if (result.status < 0) return "gdbus could not be started (" + gdbusPath() + ")";
  return "the desktop's notification service did not take it (gdbus ended with status " +
         std::to_string(result.status) + ")";
}

}  // namespace quorrel::platform
