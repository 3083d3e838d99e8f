#pragma once
// The HTTPS client of the operator API, over libcurl.
//
// One HttpClient holds fixed settings (user agent, default headers, time-outs, proxy) and a pool
// of connections shared by every thread that sends through it. It speaks HTTPS only, follows no
// redirect (a 3xx comes back as it is), never reads the system's or the environment's proxy
// settings, and reads at most cap + 1 bytes of any answer body.
//
// Certificates are checked against the platform's trust store. A test may add one authority
// file (`test_trust_file`); nothing in the program sets it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace op {

// An upstream proxy for every scheme: http, https, socks5 or socks5h.
struct ProxySettings {
  std::string url;  // with its scheme
  std::optional<std::pair<std::string, std::string>> credentials;  // user name, password
};

struct HttpClientSettings {
  std::optional<std::string> user_agent;
  std::vector<std::pair<std::string, std::string>> default_headers;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds exchange_timeout{25'000};
  std::chrono::seconds idle_lifetime{90};
  std::size_t idle_per_host = 2;
  std::optional<ProxySettings> proxy;  // nullopt: straight to the server
  // Tests only: an extra certificate authority to trust (for servers and an https proxy).
  std::optional<std::filesystem::path> test_trust_file;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Replaces the client's exchange time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
};

struct HttpResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased; the final answer's only
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

// Where an exchange broke off: callers map these to their own texts.
enum class HttpFailureKind {
  kBeforeStatus,  // no status line arrived: refused scheme, connection, TLS, time-out
  kWhileReading,  // the status line arrived, the body did not arrive whole
  kOverCap,       // the body is longer than the cap (reading stopped at cap + 1 bytes)
};

struct HttpFailure {
  HttpFailureKind kind;
  std::string detail;  // libcurl's text, for logs
};

using HttpResult = std::expected<HttpResponse, HttpFailure>;

class HttpClient {
 public:
  // Fails (English text) when libcurl cannot be set up or a proxy URL is not one it can use.
  static base::Result<std::shared_ptr<HttpClient>> create(HttpClientSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange. Safe to call from several threads at once.
  HttpResult send(const HttpRequest& request, std::size_t body_cap) const;

  const HttpClientSettings& settings() const { return settings_; }

 private:
  struct Pool;
  explicit HttpClient(HttpClientSettings settings);
  HttpClientSettings settings_;
  std::unique_ptr<Pool> pool_;
};

// Reads a proxy text as the user types it: without a scheme it is taken as http://. Accepts
// http, https, socks5 and socks5h with a host and a port or the scheme's default.
base::Result<std::string> normalize_proxy_url(std::string_view text);

}  // namespace op
