#pragma once
// The built-in split lists as embedded at build time (lines/data/split-lists): one entry per line.
#include <string_view>

namespace lines {

std::string_view embedded_proxy_domains_text();
std::string_view embedded_direct_domains_text();
std::string_view embedded_local_ip_ranges_text();

}  // namespace lines
