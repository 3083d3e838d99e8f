#include "platform/shell/notification_text.h"

namespace platform::shell {

std::string notification_body_for_server(std::string_view body, bool server_reads_markup) {
  if (!server_reads_markup) return std::string(body);
  std::string out;
  out.reserve(body.size());
  for (const char c : body) {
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

}  // namespace platform::shell
