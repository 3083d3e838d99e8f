#pragma once
// The HTTP clients that talk to the operator, and one exchange with its retry and its fallback
// through the user's upstream proxy.
//
// The shared direct client is made once per process and reused by every operation; a client
// through the upstream proxy is made per account operation, only when the user switched the
// upstream proxy on.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "operator/network_routes.h"
#include "transport/https_client.h"

namespace op {

// What the maintenance preferences say about the upstream proxy of operator requests.
struct UpstreamProxyPreference {
  bool builtin_proxy = false;
  std::string proxy_url;
  std::string proxy_username;
  std::string proxy_password;
};

// Where the preference comes from. The settings subsystem owns the preferences; until it
// answers, NoUpstreamProxy says there is none.
class UpstreamProxySource {
 public:
  virtual ~UpstreamProxySource() = default;
  // The preference, or the error text of loading the preferences.
  virtual base::Result<UpstreamProxyPreference> load() const = 0;
};

class NoUpstreamProxy final : public UpstreamProxySource {
 public:
  base::Result<UpstreamProxyPreference> load() const override { return UpstreamProxyPreference{}; }
};

// The settings both operator clients share (user agent on the direct client only).
transport::HttpsClientSettings operator_client_settings(bool direct);

// The header set every operator client starts from.
std::vector<std::pair<std::string, std::string>> platform_headers();

// The process's direct client, made at first use under a once-only guard; a failed creation is
// remembered and answered to every later use.
class SharedAccountClient {
 public:
  // `adjust` lets a test change the settings (its certificate authority); the program passes none.
  explicit SharedAccountClient(std::function<void(transport::HttpsClientSettings&)> adjust = {});
  base::Result<std::shared_ptr<transport::HttpsClient>> get();

 private:
  std::function<void(transport::HttpsClientSettings&)> adjust_;
  std::once_flag once_;
  base::Result<std::shared_ptr<transport::HttpsClient>> client_ = base::fail("无法创建账号请求");
};

struct AccountClient {
  std::shared_ptr<transport::HttpsClient> proxied;  // through the upstream proxy; may be null
  std::shared_ptr<transport::HttpsClient> direct;
};

// Builds the clients of one account operation: the route state learns its cache path, the
// upstream proxy preference decides whether a proxied client is made. `adjust` as above.
base::Result<AccountClient> build_account_client(const base::Result<std::filesystem::path>& account_dir,
                                                 RouteState& routes, const UpstreamProxySource& proxy_source,
                                                 SharedAccountClient& shared,
                                                 const std::function<void(transport::HttpsClientSettings&)>& adjust = {});

struct AccountResponse {
  int status = 0;
  bool session_revoked = false;  // X-Qentra-Session-Revoked was exactly "1"
  std::string body;
};

inline constexpr std::string_view kConnectFailed = "服务端连接失败，请检查网络后重试";
inline constexpr std::string_view kReadInterrupted = "服务端响应中断，请稍后重试";
inline constexpr std::string_view kBodyTooLarge = "服务端响应过大";

// One exchange with at most one more attempt after a network failure (never after an over-size
// body). Any status is an answer.
base::Result<AccountResponse> send_and_read(const transport::HttpsClient& client,
                                            const transport::HttpRequest& request, bool retry_allowed,
                                            std::size_t body_cap);

// A replayable request is sent with a retry and, after a network failure, once more through the
// fallback client; anything else is sent exactly once.
base::Result<AccountResponse> send_with_fallback(const transport::HttpsClient& client,
                                                 const transport::HttpRequest& request, bool replayable,
                                                 std::size_t body_cap,
                                                 const transport::HttpsClient* fallback);

}  // namespace op
