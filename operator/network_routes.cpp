#include "operator/network_routes.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "operator/constants.h"
#include "storage/private_store.h"

namespace op {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

bool is_integer_two(const Json& value) {
  return value.is_number_integer() && !value.is_number_float() &&
         ((value.is_number_unsigned() && value.get<std::uint64_t>() == 2) ||
          (!value.is_number_unsigned() && value.get<std::int64_t>() == 2));
}

using base::json::member;

std::string string_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

base::Status check_url_list(const Json& content, std::string_view key) {
  const Json* list = member(content, key);
  if (list == nullptr || !list->is_array()) return base::fail("入口列表无效");
  if (list->size() > kEntranceMaxListEntries) return base::fail("入口地址无效");
  for (const Json& entry : *list)
    if (!entry.is_string() || !is_valid_entrance_url(entry.get<std::string>())) return base::fail("入口地址无效");
  return {};
}

std::vector<std::string> valid_entries(const Json& content, std::string_view key) {
  std::vector<std::string> out;
  const Json* list = member(content, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& entry : *list)
    if (entry.is_string() && is_valid_entrance_url(entry.get<std::string>())) out.push_back(entry.get<std::string>());
  return out;
}

}  // namespace

RouteConfig build_route_config() {
  return RouteConfig{std::string(kDefaultApiOrigin), std::string(kApplicationId),
                     std::string(kBuiltinEntranceFiles)};
}

bool is_valid_entrance_url(std::string_view text) {
  auto url = base::Url::parse(text);
  if (!url) return false;
  return url->is_http_or_https() && url->has_host() && url->username().empty() && !url->password() &&
         !url->has_query();
}

std::int64_t entrance_revision(const Json& content) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (const Json* revision = member(content, "revision"); revision != nullptr && revision->is_number_integer()) {
    if (!revision->is_number_unsigned()) return revision->get<std::int64_t>();
    if (revision->get<std::uint64_t>() <= static_cast<std::uint64_t>(kMax))
      return static_cast<std::int64_t>(revision->get<std::uint64_t>());
  }
  if (const Json* updated = member(content, "updated_at"); updated != nullptr && updated->is_number_integer()) {
    std::int64_t seconds = 0;
    if (updated->is_number_unsigned()) {
      if (updated->get<std::uint64_t>() > static_cast<std::uint64_t>(kMax)) return 0;
      seconds = static_cast<std::int64_t>(updated->get<std::uint64_t>());
    } else {
      seconds = updated->get<std::int64_t>();
    }
    if (seconds > kMax / kNanosPerSecond) return kMax;
    if (seconds < kMin / kNanosPerSecond) return kMin;
    return seconds * kNanosPerSecond;
  }
  return 0;
}

base::Result<Json> open_entrance_document(const Json& document, std::string_view expected_public_key,
                                          std::string_view decryption_key,
                                          std::string_view application_id) {
  const Json* public_key = member(document, "public_key");
  if (public_key == nullptr || !public_key->is_string() || public_key->get<std::string>() != expected_public_key)
    return base::fail("入口文件公钥不匹配");
  const Json* payload_text = member(document, "payload");
  if (payload_text == nullptr || !payload_text->is_string()) return base::fail("缺少入口内容");
  auto payload = base::base64_decode(payload_text->get<std::string>());
  if (!payload) return base::fail("入口内容编码无效");
  const Json* signature_text = member(document, "signature");
  if (signature_text == nullptr || !signature_text->is_string()) return base::fail("缺少入口签名");
  auto signature = base::base64_decode(signature_text->get<std::string>());
  if (!signature) return base::fail("入口签名编码无效");
  auto key = base::base64_decode(expected_public_key);
  if (!key) return base::fail("入口公钥无效");
  if (!base::crypto::ed25519_verify(*key, *payload, *signature)) return base::fail("入口文件签名无效");
  const Json* version = member(document, "version");
  const Json* suite = member(document, "suite");
  if (version == nullptr || !is_integer_two(*version) || suite == nullptr || !suite->is_string() ||
      suite->get<std::string>() != kEntranceSuite ||
      payload->size() < base::crypto::kAesGcmNonceBytes + base::crypto::kAesGcmTagBytes)
    return base::fail("入口文件必须使用受支持的加密格式");
  auto aes_key = base::base64_decode(decryption_key);
  if (!aes_key) return base::fail("入口解密密钥不可用");
  base::crypto::SecretBytes secret(*aes_key);
  base::crypto::secure_wipe(*aes_key);
  if (secret.size() != base::crypto::kAes256KeyBytes) return base::fail("入口密钥无效");
  const std::string aad = std::string(kEntranceSuite) + ":" + std::string(application_id);
  base::crypto::ByteView all(*payload);
  auto plain = base::crypto::aes256gcm_open(secret.view(), all.first(base::crypto::kAesGcmNonceBytes),
                                            base::crypto::as_bytes(aad),
                                            all.subspan(base::crypto::kAesGcmNonceBytes));
  if (!plain) return base::fail("入口文件解密或完整性校验失败");
  auto content = base::json::parse(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!content) return base::fail("入口内容格式无效");
  const Json* content_version = member(*content, "version");
  if (content_version == nullptr || !is_integer_two(*content_version) ||
      string_member(*content, "application_id") != application_id)
    return base::fail("入口文件不属于当前应用或格式无效");
  TRY_STATUS(check_url_list(*content, "gateways"));
  TRY_STATUS(check_url_list(*content, "files"));
  return std::move(*content);
}

base::Result<Json> fetch_entrance_json(const transport::HttpsClient& client, const std::string& url,
                                       std::chrono::milliseconds timeout) {
  transport::HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  auto response = client.send(request, kEntranceBodyCapBytes);
  if (!response) {
    switch (response.error().kind) {
      case transport::HttpFailureKind::kBeforeStatus: return base::fail("入口文件连接失败");
      case transport::HttpFailureKind::kWhileReading: return base::fail("入口文件读取失败");
      case transport::HttpFailureKind::kOverCap: return base::fail("入口文件过大");
    }
  }
  if (response->status < 200 || response->status > 299) return base::fail("入口文件不可用");
  auto parsed = base::json::parse(response->body);
  if (!parsed) return base::fail("入口文件格式无效");
  return std::move(*parsed);
}

std::optional<std::chrono::nanoseconds> check_network_health(const transport::HttpsClient& client,
                                                             const std::string& origin,
                                                             std::string_view application_id,
                                                             std::chrono::milliseconds timeout) {
  // Measured on the real clock: this is a race between servers, not a schedule.
  const auto start = std::chrono::steady_clock::now();
  auto answer = fetch_entrance_json(client, origin + std::string(kHealthPath), timeout);
  if (!answer) return std::nullopt;
  const Json* data = member(*answer, "data");
  if (data == nullptr) return std::nullopt;
  const Json* id = member(*data, "application_id");
  if (id == nullptr || !id->is_string() || id->get<std::string>() != application_id) return std::nullopt;
  return std::chrono::steady_clock::now() - start;
}

std::optional<AcceptedEntrance> refresh_network_entrance(const transport::HttpsClient& client, const std::string& url,
                                                         std::string_view pinned_key,
                                                         std::string_view decryption_key,
                                                         std::int64_t minimum_revision,
                                                         std::string_view application_id,
                                                         std::chrono::milliseconds timeout) {
  auto document = fetch_entrance_json(client, url, timeout);
  if (!document) return std::nullopt;
  auto content = open_entrance_document(*document, pinned_key, decryption_key, application_id);
  if (!content || entrance_revision(*content) < minimum_revision) return std::nullopt;
  return AcceptedEntrance{std::move(*document), std::move(*content)};
}

// ---- RouteState ---------------------------------------------------------------------------------

RouteState::RouteState(RouteConfig config, const base::Clock& clock)
    : config_(std::move(config)), clock_(clock), content_(default_content()) {}

std::vector<std::string> RouteState::builtin_file_entries(std::size_t limit) const {
  std::vector<std::string> out;
  std::string_view rest = config_.builtin_files;
  while (!rest.empty() && out.size() < limit) {
    auto comma = rest.find(',');
    std::string_view entry = base::text::trim(rest.substr(0, comma));
    if (is_valid_entrance_url(entry)) out.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Json RouteState::default_content() const {
  Json files = Json::array();
  for (auto& f : builtin_file_entries(std::numeric_limits<std::size_t>::max())) files.push_back(f);
  return Json{{"gateways", Json::array()}, {"files", std::move(files)}};
}

void RouteState::init(const std::filesystem::path& entrances_cache_path) {
  std::lock_guard lock(mutex_);
  if (initialised_) return;
  initialised_ = true;
  auto key = storage::read_private_cache(entrances_cache_path.parent_path() / kEntranceDecryptionCache);
  if (key && base::text::is_valid_utf8(*key)) decryption_key_ = std::move(*key);
  if (auto stored = storage::read_private_cache(entrances_cache_path)) {
    if (auto document = base::json::parse(*stored)) {
      const std::string own_key = string_member(*document, "public_key");
      if (auto content = open_entrance_document(*document, own_key, decryption_key_.value_or(""),
                                                config_.application_id)) {
        pinned_key_ = own_key;
        content_ = std::move(*content);
      }
    }
  }
  if (pinned_key_.empty()) content_ = default_content();
  cache_path_ = entrances_cache_path;
}

std::string RouteState::peek_api_origin() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || current_origin_.empty()) return config_.default_origin;
  return current_origin_;
}

bool RouteState::has_decryption_key() {
  std::lock_guard lock(mutex_);
  return decryption_key_.has_value();
}

void RouteState::store_decryption_key(std::string key_text) {
  std::lock_guard lock(mutex_);
  decryption_key_ = std::move(key_text);
  last_refresh_.reset();
}

void RouteState::mark_origin_failed(const std::string& origin) {
  std::lock_guard lock(mutex_);
  last_refresh_.reset();
  failed_origins_[origin] = clock_.monotonic_now();
}

std::optional<std::filesystem::path> RouteState::cache_path() {
  std::lock_guard lock(mutex_);
  return cache_path_;
}

RouteState::Snapshot RouteState::snapshot() {
  std::lock_guard lock(mutex_);
  Snapshot s{pinned_key_, decryption_key_.has_value(), current_origin_, content_, {}};
  for (const auto& [origin, at] : failed_origins_) s.failed_origins.push_back(origin);
  return s;
}

void RouteState::accept(const Json& document, const Json& content) {
  content_ = content;
  if (cache_path_) {
    // A cache that cannot be written only costs the next process a refresh.
    (void)storage::write_private_cache(*cache_path_, base::json::dump(document));
  }
}

std::optional<std::string> RouteState::probe_gateways(const transport::HttpsClient& client,
                                                      std::optional<std::string_view> skip) {
  std::vector<std::string> candidates;
  for (auto& gateway : valid_entries(content_, "gateways")) {
    if (gateway == config_.default_origin || (skip && gateway == *skip) || failed_origins_.contains(gateway))
      continue;
    candidates.push_back(std::move(gateway));
  }
  if (candidates.empty()) return std::nullopt;
  std::vector<std::optional<std::chrono::nanoseconds>> times(candidates.size());
  {
    std::vector<std::jthread> probes;
    probes.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i)
      probes.emplace_back([&, i] {
        times[i] = check_network_health(client, candidates[i], config_.application_id, config_.limits.entrance_fetch);
      });
  }  // all joined here
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (times[i] && (!best || *times[i] < *times[*best])) best = i;
  if (!best) return std::nullopt;
  return candidates[*best];
}

std::string RouteState::resolve_api_origin(const transport::HttpsClient& client, std::optional<std::string_view> skip) {
  std::lock_guard lock(mutex_);
  const std::string& fallback = config_.default_origin;
  if (!decryption_key_) return fallback;
  const auto now = clock_.monotonic_now();
  std::erase_if(failed_origins_, [&](const auto& entry) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second) >= kFailedOriginMemory;
  });
  if (last_refresh_ && now - *last_refresh_ < kRouteRefreshInterval)
    return current_origin_.empty() ? fallback : current_origin_;
  last_refresh_ = now;
  const std::string key = *decryption_key_;

  // The default origin's own document, which also pins its signing key.
  if (auto bootstrap = fetch_entrance_json(client, fallback + std::string(kBootstrapPath), config_.limits.entrance_fetch)) {
    if (const Json* document = member(*bootstrap, "data")) {
      const std::string own_key = string_member(*document, "public_key");
      auto content = open_entrance_document(*document, own_key, key, config_.application_id);
      if (content && entrance_revision(*content) >= entrance_revision(content_)) {
        accept(*document, *content);
        pinned_key_ = own_key;
      }
    }
  }

  const bool skip_default = (skip && *skip == fallback) || failed_origins_.contains(fallback);
  if (!skip_default && check_network_health(client, fallback, config_.application_id, config_.limits.entrance_fetch)) {
    current_origin_ = fallback;
    return current_origin_;
  }

  if (auto gateway = probe_gateways(client, skip)) {
    if (auto bootstrap = fetch_entrance_json(client, *gateway + std::string(kBootstrapPath), config_.limits.entrance_fetch)) {
      if (const Json* document = member(*bootstrap, "data")) {
        auto content = open_entrance_document(*document, pinned_key_, key, config_.application_id);
        if (content && entrance_revision(*content) >= entrance_revision(content_)) accept(*document, *content);
      }
    }
    current_origin_ = *gateway;
    return current_origin_;
  }

  if (!pinned_key_.empty()) {
    std::vector<std::string> candidates = valid_entries(content_, "files");
    for (auto& builtin : builtin_file_entries(kEntranceMaxListEntries))
      if (std::find(candidates.begin(), candidates.end(), builtin) == candidates.end())
        candidates.push_back(std::move(builtin));
    const std::int64_t minimum = entrance_revision(content_);
    std::vector<std::optional<AcceptedEntrance>> found(candidates.size());
    {
      std::vector<std::jthread> fetches;
      fetches.reserve(candidates.size());
      for (std::size_t i = 0; i < candidates.size(); ++i)
        fetches.emplace_back([&, i] {
          found[i] = refresh_network_entrance(client, candidates[i], pinned_key_, key, minimum,
                                              config_.application_id, config_.limits.entrance_fetch);
        });
    }  // all joined here
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < found.size(); ++i)
      if (found[i] && (!best || entrance_revision(found[i]->content) >= entrance_revision(found[*best]->content)))
        best = i;
    if (best) accept(found[*best]->document, found[*best]->content);
  }

  if (auto gateway = probe_gateways(client, skip)) {
    current_origin_ = *gateway;
    return current_origin_;
  }
  current_origin_ = fallback;
  return current_origin_;
}

}  // namespace op
