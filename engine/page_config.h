#pragma once
// A kernel configuration handed over by the page (`core_check`, `core_config_save`, `core_start`).
// No screen sends one, so only script running in the page can: the configuration may not open a
// listener beyond the client's own port on the loopback, nor name a file the kernel would read or
// write. Sharing the proxy with the local network goes through the advanced settings, with a user
// name and password; the client sets the kernel's controller itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace engine {

inline constexpr std::string_view kPageConfigInvalid = "内核配置格式无效";

// The refusal of `key` (a dotted path such as "dns.listen").
std::string page_config_refusal(std::string_view key);

// Refuses, naming the first key found: `allow-lan` other than false, `bind-address` other than
// 127.0.0.1, `listeners`, `tunnels` or `inbounds` with entries, `tun` enabled, `dns.listen`, a
// listen port (`mixed-port`, `port`, `socks-port`, `redir-port`, `tproxy-port`, any `*-port`) other
// than 0 and `client_port` for `mixed-port`, the controller and web interface keys (`external-*`),
// and file keys: a provider's `path`, and `certificate`, `private-key`, `ca` and the like anywhere.
// A configuration that cannot be read as one mapping with distinct keys is refused with
// kPageConfigInvalid; a blank one passes, for the command's own check to refuse.
base::Status check_page_config(std::string_view config, std::uint16_t client_port);

}  // namespace engine
