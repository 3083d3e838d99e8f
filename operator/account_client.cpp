#include "operator/account_client.h"

#include "operator/constants.h"

namespace op {

std::vector<std::pair<std::string, std::string>> platform_headers() {
  return {{std::string(kPlatformHeader), std::string(kPlatformValue)}};
}

transport::HttpsClientSettings operator_client_settings(bool direct) {
  transport::HttpsClientSettings settings;
  if (direct) settings.user_agent = std::string(kUserAgent);
  settings.default_headers = platform_headers();
  settings.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout);
  settings.exchange_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kExchangeTimeout);
  settings.idle_lifetime = kIdleConnectionLifetime;
  settings.idle_per_host = kIdleConnectionsPerHost;
  return settings;
}

SharedAccountClient::SharedAccountClient(std::function<void(transport::HttpsClientSettings&)> adjust)
    : adjust_(std::move(adjust)) {}

base::Result<std::shared_ptr<transport::HttpsClient>> SharedAccountClient::get() {
  std::call_once(once_, [this] {
    transport::HttpsClientSettings settings = operator_client_settings(true);
    if (adjust_) adjust_(settings);
    auto made = transport::HttpsClient::create(std::move(settings));
    client_ = made ? base::Result<std::shared_ptr<transport::HttpsClient>>(std::move(*made))
                   : base::Result<std::shared_ptr<transport::HttpsClient>>(base::fail("无法创建账号请求"));
  });
  return client_;
}

base::Result<AccountClient> build_account_client(const base::Result<std::filesystem::path>& account_dir,
                                                 RouteState& routes, const UpstreamProxySource& proxy_source,
                                                 SharedAccountClient& shared,
                                                 const std::function<void(transport::HttpsClientSettings&)>& adjust) {
  if (!account_dir) return std::unexpected(account_dir.error());
  routes.init(*account_dir / kNetworkEntrancesCache);
  const UpstreamProxyPreference preference = TRY(proxy_source.load());
  AccountClient client;
  if (preference.builtin_proxy && !preference.proxy_url.empty()) {
    auto url = transport::normalize_proxy_url(preference.proxy_url);
    if (!url) return base::fail("代理地址不正确");
    transport::HttpsClientSettings settings = operator_client_settings(false);
    transport::ProxySettings proxy{*url, std::nullopt};
    if (!preference.proxy_username.empty())
      proxy.credentials = std::make_pair(preference.proxy_username, preference.proxy_password);
    settings.proxy = std::move(proxy);
    if (adjust) adjust(settings);
    auto proxied = transport::HttpsClient::create(std::move(settings));
    if (!proxied) return base::fail("无法创建内置代理连接");
    client.proxied = std::move(*proxied);
  }
  client.direct = TRY(shared.get());
  return client;
}

base::Result<AccountResponse> send_and_read(const transport::HttpsClient& client,
                                            const transport::HttpRequest& request, bool retry_allowed,
                                            std::size_t body_cap) {
  const int attempts = retry_allowed ? 2 : 1;
  std::string_view last_error = kConnectFailed;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto response = client.send(request, body_cap);
    if (response) {
      const auto revoked = response->header("x-qentra-session-revoked");
      return AccountResponse{response->status, revoked && *revoked == "1", std::move(response->body)};
    }
    switch (response.error().kind) {
      case transport::HttpFailureKind::kOverCap: return base::fail(std::string(kBodyTooLarge));
      case transport::HttpFailureKind::kBeforeStatus: last_error = kConnectFailed; break;
      case transport::HttpFailureKind::kWhileReading: last_error = kReadInterrupted; break;
    }
  }
  // The kind says the exchange never completed, which the fallback decides on.
  return base::fail(base::ErrorKind::kConnection, std::string(last_error));
}

base::Result<AccountResponse> send_with_fallback(const transport::HttpsClient& client,
                                                 const transport::HttpRequest& request, bool replayable,
                                                 std::size_t body_cap,
                                                 const transport::HttpsClient* fallback) {
  if (!replayable) return send_and_read(client, request, false, body_cap);
  auto result = send_and_read(client, request, true, body_cap);
  if (!result && fallback != nullptr && result.error().kind == base::ErrorKind::kConnection)
    return send_and_read(*fallback, request, false, body_cap);
  return result;
}

}  // namespace op
