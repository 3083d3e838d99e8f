#pragma once
// What a notification's body becomes on its way to the desktop's notification server.
#include <string>
#include <string_view>

namespace platform::shell {

// A server that announces "body-markup" reads the body as markup: the text is escaped there so a
// page's or the operator's text shows as written and cannot bring in links, images or formatting.
// A server without markup takes the body as it is.
std::string notification_body_for_server(std::string_view body, bool server_reads_markup);

}  // namespace platform::shell
