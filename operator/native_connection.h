#pragma once
// Native (vexpath) lines: the account's entitlement to them and the parameters of a connection.
//
// The operator answers the internal action `__native-kvr` with the native subscription document.
// An accepted answer fills the process's authorisation snapshot (`NativeSubscriptionState`):
// which native lines the current session may use and what a vexpath connection needs. The
// snapshot belongs to one session token (by its SHA-256 digest), so after another sign-in the old
// snapshot matches nothing. Every examination of an answer empties the snapshot first; sign-in,
// registration, sign-out, a device signed out by the operator, a password reset and
// `account_forget` empty it too.
//
// `NativeLines` is the account side around the snapshot: the native request beside each
// subscription content and the merge of its lines into that answer, the resolution of one line
// into a `NativeConnection` (fetching once at connect time when the line is missing), the
// still-authorised test of latency batches, and the start-up loader that restores the snapshot
// from `native-connection.json` unless the user signed in or out meanwhile (`session_epoch`).
//
// The subscription token and the built-in proxy's credentials are secrets: `describe` masks them
// and nothing here writes them anywhere but the private cache.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/result.h"
#include "operator/account_client.h"
#include "operator/network_routes.h"
#include "operator/request_pipeline.h"

namespace op {

inline constexpr std::string_view kNativeAnswerInvalid = "KVR 原生订阅响应无效";
inline constexpr std::string_view kNativeVersionUnsupported = "KVR 原生订阅版本不兼容";
inline constexpr std::string_view kNativeStateInvalid = "KVR 原生订阅状态无效";
inline constexpr std::string_view kNativeCredentialsInvalid = "KVR 原生订阅凭据无效";
inline constexpr std::string_view kNativeLinesInvalid = "KVR 原生线路数据无效";
inline constexpr std::string_view kNativeLineIdInvalid = "KVR 线路编号无效";
inline constexpr std::string_view kNativeLineUnauthorized = "该 KVR 线路未获当前账号授权，请重新同步线路";
inline constexpr std::string_view kNativeSessionChanged = "账号状态已改变，请重新同步线路";
inline constexpr std::string_view kNativeLineJsonInvalid = "KVR 线路信息无效";
inline constexpr std::string_view kNativeSyncFailedWarning = "KVR 原生线路暂未同步，其他线路不受影响";
inline constexpr std::string_view kLegacyLinesMissingWarning = "普通线路暂未同步，KVR 线路仍可使用";
inline constexpr std::string_view kBuiltinProxyInvalid = "内置代理地址无效";

using SessionDigest = base::crypto::Digest256;

// SHA-256 of the session token text.
SessionDigest session_token_digest(std::string_view token);

// 36 bytes, "-" at 8, 13, 18 and 23, hexadecimal digits (either case) elsewhere.
bool is_uuid_text(std::string_view text);
// A host of a native endpoint: a usable IPv4 or IPv6 address (no brackets), or a DNS name.
bool is_valid_native_host(std::string_view text);

// One native line as the account's other lines are kept: protocol "vexpath", the parameters
// holding only `kvr_node_id` (lower case).
struct NativeNode {
  std::string name;
  std::string protocol;
  std::string server;
  std::uint16_t port = 0;
  Json parameters;

  Json to_json() const;
};

// Names one line as authorised for one session; not changed by the line's name.
SessionDigest native_line_fingerprint(const SessionDigest& session, const NativeNode& line);

struct NativeSubscriptionResult {
  std::vector<NativeNode> lines;
  std::string status;  // available, unavailable, unsupported, failed
  std::optional<std::string> warning;
};

// The filled snapshot.
struct NativeSnapshot {
  std::string api_origin;
  std::string subscription_token;
  std::string dns_url;
  std::vector<std::string> bootstrap_ips;
  std::optional<Json> bootstrap;
  bool registration_via_control = false;
  std::vector<NativeNode> lines;
  std::chrono::steady_clock::time_point fetched_at;
  SessionDigest session_digest{};
};

// Empties `state`, checks the answer and refills `state` only for an accepted available answer.
base::Result<NativeSubscriptionResult> parse_native_subscription(std::optional<NativeSnapshot>& state,
                                                                 std::string_view session_token, const Json& answer,
                                                                 std::chrono::steady_clock::time_point now);

struct NativeLineMatch {
  std::string api_origin;
  std::string subscription_token;
  std::string dns_url;
  std::vector<std::string> bootstrap_ips;
  std::optional<Json> bootstrap;
  bool registration_via_control = false;
  SessionDigest fingerprint{};
};

// What a vexpath connection of one line needs.
struct NativeConnection {
  std::string api_origin;
  std::string registration_origin;
  std::string control_proxy_url;  // may carry the built-in proxy's credentials
  std::string subscription_token;
  std::string node_id;
  std::string device_name;
  std::string doh_url;
  std::vector<std::string> doh_bootstrap_ips;
  std::optional<Json> bootstrap;
  SessionDigest fingerprint{};

  bool operator==(const NativeConnection&) const = default;
};

// The connection with its secrets masked, for test output and diagnostics.
std::string describe(const NativeConnection& connection);
void PrintTo(const NativeConnection& connection, std::ostream* out);

// The one snapshot of the process behind its lock. No network request runs under the lock.
class NativeSubscriptionState {
 public:
  explicit NativeSubscriptionState(const base::Clock& clock) : clock_(clock) {}

  base::Result<NativeSubscriptionResult> apply(std::string_view session_token, const Json& answer);
  void forget();
  std::optional<NativeLineMatch> find_line(std::string_view session_token, std::string_view node_id,
                                           bool check_freshness);
  // The snapshot still belongs to `session_token` and still grants `connection` as resolved.
  bool authorises(std::string_view session_token, const NativeConnection& connection);
  // The loader's restore: examines `answer` only while the snapshot is empty.
  void restore_if_empty(std::string_view session_token, const Json& answer);
  bool empty();

 private:
  const base::Clock& clock_;
  std::mutex mutex_;
  std::optional<NativeSnapshot> state_;
};

// ---- native-connection.json ------------------------------------------------------------------

struct NativeConnectionCache {
  std::string application_id;
  std::string origin;
  SessionDigest owner{};
  Json response;
};

// The compact record, members in their order.
std::string native_connection_cache_text(std::string_view application_id, std::string_view origin,
                                         std::string_view session_token, const Json& response);
base::Result<NativeConnectionCache> parse_native_connection_cache(std::string_view text);
// Stores the record through the private file store; a failure is ignored by every caller.
base::Status write_native_connection_cache(const std::filesystem::path& account_dir, const RouteConfig& config,
                                           std::string_view session_token, const Json& response);

// ---- the account side ------------------------------------------------------------------------

// What the native lines reach outside the operator code: the account subsystem that builds the
// client and owns the store, the loaded connection policy, and the sign-in count.
class NativeLinesNeighbours {
 public:
  virtual base::Result<AccountClient> build_client() = 0;
  virtual base::Result<std::filesystem::path> account_dir() = 0;
  // `doh_url` of the loaded connection policy, or the policy's error text.
  virtual base::Result<std::string> policy_doh_url() = 0;
  // Changes with every sign-in and sign-out; the start-up loader compares it.
  virtual std::uint64_t session_epoch() = 0;

 protected:
  ~NativeLinesNeighbours() = default;
};

struct NativeLinesDeps {
  RouteConfig config;  // application id and default origin
  RequestPipeline& pipeline;
  NativeSubscriptionState& state;
  RouteState& routes;
  const UpstreamProxySource& upstream_proxy;
  NativeLinesNeighbours& neighbours;
};

// The native request of one subscription content, on a thread of its own beside the main
// request. The destructor waits for it.
class NativeSideRequest {
 public:
  NativeSideRequest(RequestPipeline& pipeline, AccountClient client, TokenSlot token);
  ~NativeSideRequest();
  NativeSideRequest(const NativeSideRequest&) = delete;
  NativeSideRequest& operator=(const NativeSideRequest&) = delete;

  const TokenSlot& token() const { return token_; }
  // Waits for the request; its outcome.
  base::Result<Json> join();

 private:
  TokenSlot token_;
  base::Result<Json> outcome_ = base::fail("");
  std::thread thread_;
};

class NativeLines {
 public:
  // `session` is the process's sign-in; it must outlive the lines.
  NativeLines(Session& session, NativeLinesDeps deps) : session_(session), deps_(std::move(deps)) {}

  void forget_native_subscription() { deps_.state.forget(); }

  // After the main subscription-content request, with the account lock released: waits for the
  // side request, repeats it when the session changed meanwhile, and merges its lines.
  base::Result<Json> finish_subscription_content(const AccountClient& client, NativeSideRequest& side,
                                                 TokenSlot token_after, base::Result<Json> main);
  base::Result<Json> merge_native_lines(const TokenSlot& token_used, base::Result<Json> main,
                                        const base::Result<Json>& native);

  base::Result<NativeConnection> resolve_native_connection(std::string_view node_id, bool may_refresh);
  bool native_node_still_authorised(const NativeConnection& connection);
  // Lowercase hex of the current session token's digest.
  base::Result<std::string> session_fingerprint();
  // The native request with session upkeep, on the locked slot.
  base::Result<NativeSubscriptionResult> fetch_native_subscription(const AccountClient& client, TokenSlot& slot,
                                                                   const std::filesystem::path& account_dir);
  // The start-up loader; `epoch` is session_epoch as read when its thread started.
  void load_native_connection_cache(std::uint64_t epoch);

 private:
  bool device_revoked() const { return session_.is_revoked(); }
  base::Result<std::string> control_proxy_url();

  Session& session_;
  NativeLinesDeps deps_;
};

}  // namespace op
