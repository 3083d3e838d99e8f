#pragma once
// Which origin of the operator API to talk to.
//
// Besides the default origin built into the client, the operator publishes gateways in a signed
// and encrypted entrance document: Ed25519 over the payload, AES-256-GCM inside it under a key
// the client receives only after sign-in. Copies of the document may also sit on plain entrance
// files. The route state keeps the accepted document (and its cache file), the pinned signing key,
// the current origin and the origins that failed recently, and decides the origin of every
// request. Until the decryption key is known only the default origin is used.
//
// Resolution never fails: every unreachable origin or bad document is passed over and the answer
// ends at the default origin. Revisions never go back, whichever source a document comes from.
#include <chrono>
#include <cstdint>
#include <filesystem>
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
#include "transport/https_client.h"

namespace op {

using Json = nlohmann::json;

// The limits of the operator's short exchanges, made for the internet.
struct ExchangeLimits {
  // Every entrance fetch and health check.
  std::chrono::milliseconds entrance_fetch = kEntranceFetchTimeout;
  std::chrono::milliseconds entrance_key = kEntranceKeyTimeout;
  // The probe that decides whether a POST may go direct.
  std::chrono::milliseconds direct_route_probe = kDirectRouteProbeTimeout;
  std::chrono::milliseconds native_kvr = kNativeKvrTimeout;
};

struct RouteConfig {
  std::string default_origin;
  std::string application_id;
  // The built-in entrance-file list as one comma-separated text.
  std::string builtin_files;
  ExchangeLimits limits{};
};

// The build's settings.
RouteConfig build_route_config();

// http or https, a host, no user name, no password, no query.
bool is_valid_entrance_url(std::string_view text);

// The ordering value of a document's content: `revision`, else `updated_at` seconds in
// nanoseconds (saturating), else 0.
std::int64_t entrance_revision(const Json& content);

// Verifies, decrypts and checks one entrance document; the content or the first failing check's
// text. `decryption_key` is the standard base64 text of the AES-256 key (empty: none).
base::Result<Json> open_entrance_document(const Json& document, std::string_view expected_public_key,
                                          std::string_view decryption_key,
                                          std::string_view application_id);

// GET with the entrance cap, limited to `timeout`; the answer parsed as JSON.
base::Result<Json> fetch_entrance_json(const transport::HttpsClient& client, const std::string& url,
                                       std::chrono::milliseconds timeout);

// Time from the request to a healthy answer of `origin`'s health path; nothing when unhealthy.
std::optional<std::chrono::nanoseconds> check_network_health(const transport::HttpsClient& client,
                                                             const std::string& origin,
                                                             std::string_view application_id,
                                                             std::chrono::milliseconds timeout);

struct AcceptedEntrance {
  Json document;
  Json content;
};

// Fetches one entrance file and opens it with the pinned key; accepted only at or above
// `minimum_revision`.
std::optional<AcceptedEntrance> refresh_network_entrance(const transport::HttpsClient& client, const std::string& url,
                                                         std::string_view pinned_key,
                                                         std::string_view decryption_key,
                                                         std::int64_t minimum_revision,
                                                         std::string_view application_id,
                                                         std::chrono::milliseconds timeout);

class RouteState {
 public:
  RouteState(RouteConfig config, const base::Clock& clock);

  // Restores the decryption key and the accepted document from the account store, once; later
  // calls do nothing.
  void init(const std::filesystem::path& entrances_cache_path);

  // The origin for the next request. Holds the state's lock for the whole run, network included.
  std::string resolve_api_origin(const transport::HttpsClient& client, std::optional<std::string_view> skip_origin);

  // The current origin when the state is free and has one, else the default; never waits.
  std::string peek_api_origin();

  bool has_decryption_key();
  // A new decryption key; the next resolution reads the entrance document again.
  void store_decryption_key(std::string key_text);
  // `origin` failed now: skipped for a while, and the next resolution is a full one.
  void mark_origin_failed(const std::string& origin);
  std::optional<std::filesystem::path> cache_path();

  const RouteConfig& config() const { return config_; }

  struct Snapshot {
    std::string pinned_key;
    bool has_decryption_key = false;
    std::string current_origin;
    Json content;
    std::vector<std::string> failed_origins;
  };
  Snapshot snapshot();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  Json default_content() const;
  void accept(const Json& document, const Json& content);
  std::optional<std::string> probe_gateways(const transport::HttpsClient& client, std::optional<std::string_view> skip);
  std::vector<std::string> builtin_file_entries(std::size_t limit) const;

  const RouteConfig config_;
  const base::Clock& clock_;
  std::mutex mutex_;
  bool initialised_ = false;
  std::string pinned_key_;
  std::optional<std::string> decryption_key_;
  std::string current_origin_;
  std::optional<std::filesystem::path> cache_path_;
  std::optional<TimePoint> last_refresh_;
  Json content_;
  std::map<std::string, TimePoint> failed_origins_;
};

}  // namespace op
