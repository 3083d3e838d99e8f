#include "settings/proxy_sync.h"

#include <chrono>

#include "base/crypto.h"
#include "base/json.h"
#include "operator/proxy_crypto.h"

namespace settings {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

}  // namespace

base::Result<View> sync_provider_proxy(const ProxySyncEnv& env) {
  const std::string origin = TRY(env.resolve_api_origin());
  if (!origin.starts_with("https://")) return base::fail(std::string(kSyncNeedsHttpsText));
  const op::EnvelopeKeyPair keys = TRY(op::generate_envelope_keypair(op::kSuiteProxy));

  // Its own client: never through any proxy (the answer decides which proxy to use), no
  // redirects, no headers beyond what the transfer needs.
  transport::HttpsClientSettings settings;
  settings.connect_timeout = duration_cast<milliseconds>(kProviderSyncConnectTimeout);
  settings.exchange_timeout = duration_cast<milliseconds>(kProviderSyncTimeout);
  if (env.adjust_client) env.adjust_client(settings);
  settings.proxy.reset();
  auto client = transport::HttpsClient::create(std::move(settings));
  if (!client) return base::fail(std::string(kSyncFetchFailedText));

  transport::HttpRequest request;
  request.url = origin + std::string(kProviderProxyPath) + "?key=" + keys.public_key_text();
  auto response = (*client)->send(request, kProviderSyncBodyCapBytes);
  if (!response) {
    switch (response.error().kind) {
      case transport::HttpFailureKind::kBeforeStatus: return base::fail(std::string(kSyncFetchFailedText));
      case transport::HttpFailureKind::kWhileReading: return base::fail(std::string(kSyncInterruptedText));
      case transport::HttpFailureKind::kOverCap: return base::fail(std::string(kSyncTooLargeText));
    }
  }
  if (response->status < 200 || response->status > 299) return base::fail(std::string(kSyncStatusText));

  auto answer = base::json::parse(response->body);
  if (!answer) return std::unexpected(op::envelope_decrypt_failed());
  const nlohmann::json plaintext = TRY(op::open_envelope(keys, *answer));
  auto doc = parse_provider_proxy(plaintext);
  if (!doc) return base::fail(std::string(kSyncPolicyInvalidText));
  TRY_STATUS(validate_proxy_url(doc->url, doc->visible && doc->enabled));

  // The lock covers the preferences and the document together, so a user's change made while the
  // answer was on its way is loaded here and kept.
  PreferencesSession session = env.store.begin();
  Preferences prefs = TRY(session.load());
  select_provider_proxy(prefs, *doc);
  TRY_STATUS(session.save(prefs));
  TRY_STATUS(session.write_provider(*doc));
  return preferences_view(prefs);
}

ProxyProbeCache::Key proxy_probe_key(const std::string& url, const std::string& username, const std::string& password) {
  const std::string text = base::json::dump(base::json::Json::array({url, username, password}));
  return base::crypto::sha256(base::crypto::as_bytes(text));
}

base::Result<std::shared_ptr<transport::HttpsClient>> ProxyProbeCache::client_for(
    const Key& key, const std::function<base::Result<std::shared_ptr<transport::HttpsClient>>()>& build) {
  std::lock_guard hold(mutex_);
  for (const auto& [k, client] : items_)
    if (k == key) return client;
  std::shared_ptr<transport::HttpsClient> client = TRY(build());
  if (items_.size() >= kProxyProbeCacheItems) items_.pop_front();
  items_.emplace_back(key, client);
  return client;
}

std::size_t ProxyProbeCache::size() const {
  std::lock_guard hold(mutex_);
  return items_.size();
}

base::Result<std::int64_t> probe_proxy(const ProxyProbeEnv& env, const std::string& id) {
  const std::vector<ProxyEntry> list = TRY(env.store.proxy_list());
  auto found = std::find_if(list.begin(), list.end(), [&](const ProxyEntry& e) { return e.id == id; });
  if (found == list.end()) return base::fail(std::string(kProxyMissingText));
  const ProxyEntry entry = *found;
  TRY_STATUS(validate_proxy_url(entry.url, true));
  const ProxyProbeCache::Key key = proxy_probe_key(entry.url, entry.username, entry.password);

  auto client = env.cache.client_for(key, [&]() -> base::Result<std::shared_ptr<transport::HttpsClient>> {
    auto address = transport::normalize_proxy_url(entry.url);
    if (!address) return base::fail(std::string(kProbeAddressInvalidText));
    transport::HttpsClientSettings settings;
    settings.connect_timeout = duration_cast<milliseconds>(kProxyProbeConnectTimeout);
    settings.exchange_timeout = duration_cast<milliseconds>(kProxyProbeTimeout);
    if (env.adjust_client) env.adjust_client(settings);
    transport::ProxySettings proxy{*address, std::nullopt};
    if (!entry.username.empty()) proxy.credentials = std::make_pair(entry.username, entry.password);
    settings.proxy = std::move(proxy);
    auto made = transport::HttpsClient::create(std::move(settings));
    if (!made) return base::fail(std::string(kProbeUnavailableText));
    return std::move(*made);
  });
  if (!client) return std::unexpected(client.error());

  transport::HttpRequest request;
  request.url = env.check_url;
  const auto start = std::chrono::steady_clock::now();
  auto response = (*client)->send(request, kProxyProbeBodyCapBytes);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!response || response->status < 200 || response->status > 299) return base::fail(std::string(kProbeFailedText));
  return static_cast<std::int64_t>(duration_cast<milliseconds>(elapsed).count());
}

}  // namespace settings
