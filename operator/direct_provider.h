#pragma once
// Requests the operator hands over to the subscription provider's own API.
//
// The operator answers some actions with a `direct` descriptor instead of the result: the
// provider's origins, a path under /api/v1/, the method, the body and the authorization to use.
// `DirectProviderClient` checks the descriptor, picks a working origin (a process-wide memory of
// the origin that worked for the same set of origins, else a probe of the first origin and then
// of all the others at once), sends the request, falls back over the other origins where a
// request may be repeated, and turns the provider's answer into the action's result.
//
// The descriptor's path may carry the subscription token in its query; it is never logged.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "operator/constants.h"
#include "operator/request_pipeline.h"
#include "transport/https_client.h"

namespace op {

inline constexpr std::string_view kDirectOriginsInvalid = "直连接口列表无效";
inline constexpr std::string_view kDirectPathInvalid = "直连接口路径无效";
inline constexpr std::string_view kDirectHttpsOnly = "直连仅支持 HTTPS 入口";
inline constexpr std::string_view kDirectNoOrigin = "没有可用的机场 API 入口";
inline constexpr std::string_view kDirectNotCompleted = "机场请求未完成；如已提交订单，请先查看订单记录";
inline constexpr std::string_view kDirectReadFailed = "机场响应读取失败";
inline constexpr std::string_view kDirectTooLarge = "机场响应过大";
inline constexpr std::string_view kDirectStatusPrefix = "机场接口返回错误 ";
inline constexpr std::string_view kDirectSubscriptionEncoding = "订阅内容编码无效";
inline constexpr std::string_view kDirectSubscriptionIsPage = "订阅入口返回了网页";
inline constexpr std::string_view kDirectBadJson = "机场响应格式无效";
inline constexpr std::string_view kDirectNoData = "机场响应缺少数据";

// A descriptor after its checks.
struct DirectDescriptor {
  std::vector<std::string> origins;
  std::string path;
  bool subscription = false;  // `kind` "subscription": a download, not an API call
  std::string method;         // as sent; only "POST" posts
  Json payload;               // null when absent
  std::optional<std::string> authorization;  // a non-empty string only

  bool posts() const { return method == "POST"; }
  // The key of the origin memory: kind, then every origin in order.
  std::string cache_key() const;
};

// The checks in their order; the first failure's text. A path must begin with /api/v1/, hold no
// line break and no dot segment (also percent-encoded or behind a backslash), and still lie under
// /api/v1/ once parsed as a URL would be.
base::Result<DirectDescriptor> read_direct_descriptor(const Json& descriptor);

// Time from the request to a healthy answer within `limit`; nothing when unhealthy.
std::optional<std::chrono::nanoseconds> probe_direct_origin(const transport::HttpsClient& client,
                                                            const std::string& origin, bool subscription,
                                                            std::chrono::milliseconds limit);

// Probes every origin at once, one thread each, all joined before choosing: the healthy one with
// the smallest time (the earlier one on a tie), or nothing.
std::optional<std::string> probe_fastest_candidate(const transport::HttpsClient& client,
                                                   const std::vector<std::string>& origins, bool subscription,
                                                   std::chrono::milliseconds limit);

class DirectProviderClient final : public DirectProvider {
 public:
  // `probe_limit` bounds each origin probe; the build's value is made for the internet.
  explicit DirectProviderClient(const base::Clock& clock,
                                std::chrono::milliseconds probe_limit = kDirectProbeTimeout)
      : clock_(clock), probe_limit_(probe_limit) {}

  base::Result<Json> send_direct_request(const transport::HttpsClient& client, const Json& descriptor,
                                         std::string_view action) override;

  // The remembered origin of a key while it is usable.
  std::optional<std::string> remembered_origin(const std::string& key);

 private:
  base::Result<std::string> choose_origin(const transport::HttpsClient& client, const DirectDescriptor& d,
                                          std::string_view action);
  void remember(const std::string& key, const std::string& origin);
  void forget(const std::string& key);

  const base::Clock& clock_;
  const std::chrono::milliseconds probe_limit_;
  std::mutex mutex_;  // a small lock: held only to look up, store or remove
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::string>> origins_;
};

}  // namespace op
