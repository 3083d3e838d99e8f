#pragma once
// The two maintenance commands that reach the network: the synchronisation of the operator's
// upstream proxies (fetched sealed in a hybrid envelope, stored, applied to the preferences) and
// the test of one proxy of the combined list against a public connectivity check. Both block;
// the commands run them on the blocking pool.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "settings/constants.h"
#include "settings/maintenance_commands.h"
#include "settings/maintenance_store.h"
#include "transport/https_client.h"

namespace settings {

struct ProxySyncEnv {
  MaintenanceStore& store;
  // The operator API origin as the operator client resolves it with its shared direct client
  // (account storage directory, route state), or that step's error text.
  std::function<base::Result<std::string>()> resolve_api_origin;
  // Lets a test trust its own certificate authority; the program passes the operator client's.
  std::function<void(transport::HttpsClientSettings&)> adjust_client;
};

// Fetches, opens, checks, applies and stores the operator's proxy document; answers the
// preferences as the front end sees them. A failure before the apply changes nothing.
base::Result<View> sync_provider_proxy(const ProxySyncEnv& env);

// Test clients by entry, so that repeated tests of an unchanged entry reuse their connections.
// Bounded: the oldest client goes when a new one would pass the limit.
class ProxyProbeCache {
 public:
  using Key = std::array<std::uint8_t, 32>;
  // The client of `key`, built by `build` when there is none yet (a build failure is answered
  // and nothing is kept). The lock is held while looking up and building, never while a client
  // is used.
  base::Result<std::shared_ptr<transport::HttpsClient>> client_for(
      const Key& key, const std::function<base::Result<std::shared_ptr<transport::HttpsClient>>()>& build);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<Key, std::shared_ptr<transport::HttpsClient>>> items_;
};

// SHA-256 of the compact JSON array [url, username, password].
ProxyProbeCache::Key proxy_probe_key(const std::string& url, const std::string& username, const std::string& password);

struct ProxyProbeEnv {
  MaintenanceStore& store;
  ProxyProbeCache& cache;
  std::string check_url = std::string(kProxyProbeUrl);
  std::function<void(transport::HttpsClientSettings&)> adjust_client;  // tests: their authority
};

// The delay in whole milliseconds until the answer's head arrived through the proxy `id`, or
// "不可用" when it did not answer 2xx.
base::Result<std::int64_t> probe_proxy(const ProxyProbeEnv& env, const std::string& id);

}  // namespace settings
