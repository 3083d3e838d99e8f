#include "operator/direct_provider.h"

#include <algorithm>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "operator/constants.h"
#include "operator/network_routes.h"

namespace op {

namespace {

using base::json::member;

// "." or ".." as a URL parser reads a segment: "%2e" counts as a dot.
bool is_dot_segment(std::string_view segment) {
  const std::string lowered = base::text::ascii_lower(segment);
  std::string_view rest = lowered;
  int dots = 0;
  while (!rest.empty()) {
    if (rest.front() == '.') {
      rest.remove_prefix(1);
    } else if (rest.starts_with("%2e")) {
      rest.remove_prefix(3);
    } else {
      return false;
    }
    ++dots;
  }
  return dots == 1 || dots == 2;
}

bool is_valid_path(std::string_view path) {
  if (path.size() < kDirectPathPrefix.size() || !path.starts_with(kDirectPathPrefix)) return false;
  if (path.find_first_of("\r\n") != std::string_view::npos) return false;
  // The descriptor comes from the operator's answer; a path that climbs out of /api/v1/ would
  // send the provider's authorization somewhere else on its host.
  const std::string_view route = path.substr(0, path.find_first_of("?#"));
  std::size_t start = 0;
  while (start <= route.size()) {
    const std::size_t end = std::min(route.find_first_of("/\\", start), route.size());
    if (is_dot_segment(route.substr(start, end - start))) return false;
    start = end + 1;
  }
  auto parsed = base::Url::parse("https://provider.invalid" + std::string(path));
  return parsed && parsed->path().starts_with(kDirectPathPrefix);
}

bool is_success(int status) { return status >= 200 && status <= 299; }
bool is_server_error(int status) { return status >= 500 && status <= 599; }

bool printable_header(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
}

}  // namespace

std::string DirectDescriptor::cache_key() const {
  std::string key = subscription ? "true" : "false";
  for (const auto& origin : origins) key += "|" + origin;
  return key;
}

base::Result<DirectDescriptor> read_direct_descriptor(const Json& descriptor) {
  const Json* origins = member(descriptor, "origins");
  if (origins == nullptr || !origins->is_array() || origins->empty() || origins->size() > kDirectMaxOrigins)
    return base::fail(std::string(kDirectOriginsInvalid));
  const Json* path = member(descriptor, "path");
  if (path == nullptr || !path->is_string() || !is_valid_path(path->get_ref<const std::string&>()))
    return base::fail(std::string(kDirectPathInvalid));
  DirectDescriptor out;
  for (const Json& origin : *origins) {
    if (!origin.is_string()) return base::fail(std::string(kDirectHttpsOnly));
    const std::string& text = origin.get_ref<const std::string&>();
    if (!is_valid_entrance_url(text) || !text.starts_with("https://")) return base::fail(std::string(kDirectHttpsOnly));
    out.origins.push_back(text);
  }
  out.path = path->get<std::string>();
  const Json* kind = member(descriptor, "kind");
  out.subscription = kind != nullptr && kind->is_string() && kind->get_ref<const std::string&>() == "subscription";
  const Json* method = member(descriptor, "method");
  if (method != nullptr && method->is_string()) out.method = method->get<std::string>();
  if (const Json* payload = member(descriptor, "payload")) out.payload = *payload;
  const Json* authorization = member(descriptor, "authorization");
  if (authorization != nullptr && authorization->is_string() && !authorization->get_ref<const std::string&>().empty())
    out.authorization = authorization->get<std::string>();
  return out;
}

std::optional<std::chrono::nanoseconds> probe_direct_origin(const transport::HttpsClient& client,
                                                            const std::string& origin, bool subscription,
                                                            std::chrono::milliseconds limit) {
  const auto started = std::chrono::steady_clock::now();
  transport::HttpRequest request;
  request.url = origin + std::string(subscription ? kDirectDownloadProbePath : kDirectApiProbePath);
  request.timeout = limit;
  auto response = client.send(request, kDirectProbeBodyCapBytes);
  if (!response || !is_success(response->status)) return std::nullopt;
  if (!subscription && !base::json::parse(response->body)) return std::nullopt;
  return std::chrono::steady_clock::now() - started;
}

std::optional<std::string> probe_fastest_candidate(const transport::HttpsClient& client,
                                                   const std::vector<std::string>& origins, bool subscription,
                                                   std::chrono::milliseconds limit) {
  std::vector<std::optional<std::chrono::nanoseconds>> times(origins.size());
  {
    std::vector<std::jthread> probes;
    probes.reserve(origins.size());
    for (std::size_t i = 0; i < origins.size(); ++i)
      probes.emplace_back([&, i] { times[i] = probe_direct_origin(client, origins[i], subscription, limit); });
  }  // all joined here
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < origins.size(); ++i)
    if (times[i] && (!best || *times[i] < *times[*best])) best = i;
  if (!best) return std::nullopt;
  return origins[*best];
}

std::optional<std::string> DirectProviderClient::remembered_origin(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = origins_.find(key);
  if (it == origins_.end()) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_.monotonic_now() - it->second.first);
  if (age >= kDirectOriginMemory) return std::nullopt;
  return it->second.second;
}

void DirectProviderClient::remember(const std::string& key, const std::string& origin) {
  std::lock_guard lock(mutex_);
  origins_[key] = {clock_.monotonic_now(), origin};
}

void DirectProviderClient::forget(const std::string& key) {
  std::lock_guard lock(mutex_);
  origins_.erase(key);
}

base::Result<std::string> DirectProviderClient::choose_origin(const transport::HttpsClient& client,
                                                              const DirectDescriptor& d, std::string_view action) {
  const std::string key = d.cache_key();
  std::optional<std::string> chosen = remembered_origin(key);
  if (!chosen && d.method == "GET" && action != "invite-create") chosen = d.origins.front();
  if (!chosen && probe_direct_origin(client, d.origins.front(), d.subscription, probe_limit_)) chosen = d.origins.front();
  if (!chosen) {
    const std::vector<std::string> rest(d.origins.begin() + 1, d.origins.end());
    chosen = probe_fastest_candidate(client, rest, d.subscription, probe_limit_);
  }
  if (!chosen) return base::fail(std::string(kDirectNoOrigin));
  remember(key, *chosen);
  return *chosen;
}

base::Result<Json> DirectProviderClient::send_direct_request(const transport::HttpsClient& client,
                                                             const Json& descriptor, std::string_view action) {
  const DirectDescriptor d = TRY(read_direct_descriptor(descriptor));
  const std::string key = d.cache_key();
  const std::string first = TRY(choose_origin(client, d, action));

  transport::HttpRequest request;
  request.method = d.posts() ? "POST" : "GET";
  if (d.posts()) request.body = base::json::dump(d.payload);
  if (d.subscription) {
    request.headers.emplace_back("User-Agent", std::string(kSubscriptionDownloadUserAgent));
  } else if (d.authorization) {
    request.headers.emplace_back("Authorization", *d.authorization);
  }
  auto send_to = [&](const std::string& origin) {
    request.url = origin + d.path;
    auto answer = client.send(request, kDirectBodyCapBytes);
    if (answer && is_success(answer->status)) remember(key, origin);
    return answer;
  };

  transport::HttpResult answer = send_to(first);
  const bool repeatable = !d.posts() && action != "invite-create";
  if (repeatable) {
    for (const auto& origin : d.origins) {
      const bool failed = (!answer && answer.error().kind == transport::HttpFailureKind::kBeforeStatus) ||
                          (answer && is_server_error(answer->status));
      if (!failed) break;
      if (origin == first) continue;
      answer = send_to(origin);
    }
  }

  if (!answer) {
    switch (answer.error().kind) {
      case transport::HttpFailureKind::kBeforeStatus:
        forget(key);
        return base::fail(std::string(kDirectNotCompleted));
      case transport::HttpFailureKind::kWhileReading: return base::fail(std::string(kDirectReadFailed));
      case transport::HttpFailureKind::kOverCap: return base::fail(std::string(kDirectTooLarge));
    }
  }
  const transport::HttpResponse& response = *answer;
  if (is_server_error(response.status)) forget(key);
  std::string usage;
  if (auto info = response.header("subscription-userinfo"); info && printable_header(*info)) usage = *info;
  if (response.status == 401) return base::fail(std::string(kSessionExpired));
  if (!is_success(response.status)) return base::fail(std::string(kDirectStatusPrefix) + std::to_string(response.status));

  if (d.subscription) {
    if (!base::text::is_valid_utf8(response.body)) return base::fail(std::string(kDirectSubscriptionEncoding));
    if (response.body.starts_with('<')) return base::fail(std::string(kDirectSubscriptionIsPage));
    return Json{{"text", response.body}, {"usage", usage}, {"format", "mihomo"}};
  }
  auto body = base::json::parse(response.body);
  if (!body) return base::fail(std::string(kDirectBadJson));
  if (action == "recharge-checkout" || action == "order-checkout" || action == "invite-details") return *body;
  const Json* data = member(*body, "data");
  if (data == nullptr) return base::fail(std::string(kDirectNoData));
  Json result = *data;
  if (action == "subscription" && result.is_object()) {
    result.erase("token");
    result.erase("uuid");
    result.erase("subscribe_url");
  }
  return result;
}

}  // namespace op
