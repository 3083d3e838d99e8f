#pragma once
// The client of the running kernel's HTTP controller on 127.0.0.1.
//
// Every request gets a client of its own: no proxy (not even while the system proxy points at
// the kernel), no redirects, a total time-out of the endpoint's limits (2 s for a plain request), and
// `Authorization: Bearer <secret>`. Answers are read into memory only up to 2 MiB + 1 byte.
// The failure texts are final; callers pass them on unchanged.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "engine/constants.h"
#include "engine/run_constants.h"

namespace engine {

inline constexpr std::string_view kControllerUnreachable = "无法访问当前内核控制接口";
inline constexpr std::string_view kControllerStatusPrefix = "内核接口返回 ";
inline constexpr std::string_view kControllerReadFailed = "读取内核状态失败";
inline constexpr std::string_view kControllerAnswerTooLarge = "内核状态超过大小限制";
inline constexpr std::string_view kControllerAnswerInvalid = "内核返回格式无效";

// The limits of the exchanges with the controller, made for a kernel on a user's machine.
struct ControllerLimits {
  std::chrono::milliseconds request = kControllerTimeout;  // an exchange that sets no limit of its own
  std::chrono::milliseconds select = kSelectTimeout;
  std::chrono::milliseconds upload = kHotSwitchUploadTimeout;
  std::chrono::milliseconds tun_patch = kTunPatchTimeout;
  bool operator==(const ControllerLimits&) const = default;
};

// The running kernel's controller, made fresh for each kernel start.
struct ControllerEndpoint {
  std::string address;  // "127.0.0.1:<port>"
  std::string secret;   // 64 lowercase hex digits
  std::string session;  // 16 random hex digits per kernel run, unrelated to the secret
  std::optional<bool> ipv6;
  ControllerLimits limits = {};
  bool operator==(const ControllerEndpoint&) const = default;
};

// One exchange as the Parts with a body build it (PUT and PATCH of configurations, selections,
// TUN): the same client and headers as controller_request, their own request line.
struct ControllerExchange {
  std::string method = "GET";
  std::string path = "/";                  // percent-encoded where the URL rules ask
  std::optional<std::string> query;        // without "?", sent as given
  std::optional<std::string> body;         // sent as application/json
  std::optional<std::chrono::milliseconds> timeout;  // unset: the endpoint's request limit
  bool read_body = true;                   // false: the body is not read at all
};

struct ControllerAnswer {
  long status = 0;
  std::string body;
};

// Sends one exchange. Fails with the client's or the URL parser's own text, with
// kControllerUnreachable when no status arrived, and, when the body is read, with
// kControllerReadFailed or kControllerAnswerTooLarge.
base::Result<ControllerAnswer> controller_exchange(const ControllerEndpoint& endpoint,
                                                   const ControllerExchange& exchange);

// GET (`del` false) or DELETE of `path`: the parsed answer of a GET, null for a DELETE. A DELETE of
// "/connections/<id>" answered 404 succeeds (the connection is already gone).
base::Result<nlohmann::json> controller_request(const ControllerEndpoint& endpoint, std::string_view path,
                                                bool del);

// "内核接口返回 " and the status code.
std::string controller_status_text(long status);

// The path with what the URL rules do not allow in a path percent-encoded ("/" stays).
std::string encode_url_path(std::string_view path);

}  // namespace engine
