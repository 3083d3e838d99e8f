#pragma once
// One account action as one HTTPS request to the operator, and the session kept alive around it.
//
// `send_account_request` turns an action of the action table into a request (origin, path,
// query, headers, body), sends it with its cap, retry, upstream-proxy fallback and fail-over to
// another origin, and maps the answer into a JSON value or one user-facing text. Only GET
// actions and `subscription-content` are ever sent twice; every other POST is sent exactly once.
//
// `request_with_login` wraps it with the saved login: it restores the token, signs in again
// silently when the token expired, and forgets the login when the operator signed the device out.
//
// Session tokens live in a slot owned by the caller (the `Session` under its account lock, or a
// private copy) and never appear in an answer.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "operator/account_client.h"
#include "operator/network_routes.h"
#include "operator/proxy_crypto.h"
#include "operator/session.h"

namespace op {

using Json = nlohmann::json;

// One row of the action table.
struct AccountAction {
  enum class Method { kGet, kPost };
  std::string path;  // under /api/client
  Method method = Method::kGet;
  bool needs_session = false;
};
using ActionResolver = std::function<std::optional<AccountAction>(std::string_view name)>;

// Requests to a subscription provider's own API, handed over by the operator as a `direct`
// descriptor. The program sends them with DirectProviderClient (operator/direct_provider);
// DirectProviderUnavailable refuses every hand-over.
class DirectProvider {
 public:
  virtual ~DirectProvider() = default;
  virtual base::Result<Json> send_direct_request(const transport::HttpsClient& direct, const Json& descriptor,
                                                 std::string_view action) = 0;
};

class DirectProviderUnavailable final : public DirectProvider {
 public:
  base::Result<Json> send_direct_request(const transport::HttpsClient&, const Json&, std::string_view) override {
    return base::fail("没有可用的机场 API 入口");
  }
};

inline constexpr std::string_view kUnsupportedAction = "不支持的账号操作";
inline constexpr std::string_view kSessionExpired = "登录已过期，请重新登录";

// 20 to 15,999 bytes without a carriage return or a line feed.
bool is_single_line_token(std::string_view text);

// The query (or path suffix) of an action from its payload; the rule's text when a value breaks it.
base::Result<std::string> action_query(std::string_view action, const Json& payload);

// Empties the native line snapshot (sign-out by the operator, password reset).
class NativeSnapshotReset {
 public:
  virtual void forget_native_subscription() = 0;

 protected:
  ~NativeSnapshotReset() = default;
};

// A pipeline without native lines has no snapshot to empty.
NativeSnapshotReset& no_native_snapshot();

struct PipelineDeps {
  RouteConfig config;  // default origin and application id
  const base::Clock* clock = nullptr;
  RouteState* routes = nullptr;
  ActionResolver actions;
  DirectProvider* direct = nullptr;
  NativeSnapshotReset& native;
};

class RequestPipeline {
 public:
  // `session` carries the device-revoked flag the pipeline sets; it must outlive the pipeline.
  RequestPipeline(Session& session, PipelineDeps deps);

  base::Result<Json> send_account_request(const AccountClient& client, TokenSlot& slot,
                                          std::string_view action, Json payload);

  base::Result<Json> request_with_login(const AccountClient& client, TokenSlot& slot,
                                        std::string_view action, Json payload,
                                        const std::filesystem::path& account_dir);

  // True only when the operator answers `device-statistics` with {"enabled": true}.
  bool device_statistics_enabled(const AccountClient& client);

  struct DirectDescriptor {
    std::string origin;
    std::string token;
    std::chrono::steady_clock::time_point expires_at;
    Json direct;
  };
  std::optional<DirectDescriptor> cached_direct_descriptor();

 private:
  base::Result<Json> sign_out(const AccountClient& client, TokenSlot& slot, bool remember,
                              const std::filesystem::path& account_dir);
  void exchange_entrance_key(const transport::HttpsClient& direct, const std::string& origin, const std::string& token);
  base::Result<Json> open_protected(std::string_view action, const AccountResponse& response,
                                    const EnvelopeKeyPair* keys, const AccountClient& client,
                                    const TokenSlot& slot);

  Session& session_;
  PipelineDeps deps_;
  std::mutex direct_cache_mutex_;
  std::optional<DirectDescriptor> direct_cache_;
};

}  // namespace op
