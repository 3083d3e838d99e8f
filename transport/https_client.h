#pragma once
// An HTTPS client over libcurl, shared by every subsystem that talks to a server on the internet:
// the operator's API (operator/), the release check and the package downloads (updates/), the
// GEOIP lists of the operator's rules (lines/), the upstream proxies' synchronisation and test
// (settings/). Each caller brings its own settings; none of them lives here.
//
// One HttpsClient holds fixed settings (user agent, default headers, time-outs, proxy) and a pool
// of connections shared by every thread that sends through it. It speaks HTTPS only, follows no
// redirect (a 3xx comes back as it is), never reads the system's or the environment's proxy
// settings, and reads at most cap + 1 bytes of any answer body.
//
// Certificates are checked against the platform's trust store. One more authority may be added
// (`test_trust_file`): the operator stand-in's test authority, which the tests and the local run's
// build of the program hand in. The shipped program never sets it.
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

namespace transport {

// An upstream proxy for every scheme: http, https, socks5 or socks5h.
struct ProxySettings {
  std::string url;  // with its scheme
  std::optional<std::pair<std::string, std::string>> credentials;  // user name, password
};

struct HttpsClientSettings {
  std::optional<std::string> user_agent;
  std::vector<std::pair<std::string, std::string>> default_headers;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds exchange_timeout{25'000};
  std::chrono::seconds idle_lifetime{90};
  std::size_t idle_per_host = 2;
  std::optional<ProxySettings> proxy;  // nullopt: straight to the server
  // Local run and tests only: a PEM file of authorities trusted besides the platform's.
  std::optional<std::filesystem::path> test_trust_file;
  // Tests only: "host:port:connect-host:connect-port" entries that send a named server's
  // connections to a loopback one while the name is still checked against its certificate.
  std::vector<std::string> test_connect_to;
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

// `file` when it is an absolute path to a PEM file with at least one certificate, to be trusted as
// `test_trust_file`; an English error otherwise.
base::Result<std::filesystem::path> read_trust_file(const std::filesystem::path& file);

// Receives a streamed answer as it arrives. Every call comes on the thread of `stream`.
class HttpStreamSink {
 public:
  virtual ~HttpStreamSink() = default;
  // The final answer's status and headers (the body's bytes follow); false stops the exchange.
  virtual bool on_head(int status, const std::multimap<std::string, std::string>& headers) = 0;
  // One piece of the body as it came off the connection; false stops the exchange.
  virtual bool on_chunk(std::string_view bytes) = 0;
  // Asked at least once a second while the exchange waits or runs; false stops it, so a caller
  // can end a wait on its own deadline or on a cancel.
  virtual bool keep_going() = 0;
};

class HttpsClient {
 public:
  // Fails (English text) when libcurl cannot be set up, a proxy URL is not one it can use, or the
  // extra authority file holds no certificate.
  static base::Result<std::shared_ptr<HttpsClient>> create(HttpsClientSettings settings);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // One exchange. Safe to call from several threads at once.
  HttpResult send(const HttpRequest& request, std::size_t body_cap) const;

  // One exchange whose body goes to `sink` piece by piece instead of being gathered; no overall
  // time-out (the connect time-out holds), so the sink's `keep_going` decides how long a wait may
  // last. Succeeds with the status when the body ended completely; an exchange the sink stopped
  // fails with the detail "stopped" (the sink knows why).
  std::expected<int, HttpFailure> stream(const HttpRequest& request, HttpStreamSink& sink) const;

  const HttpsClientSettings& settings() const { return settings_; }

 private:
  struct Pool;
  struct ExtraTrust;
  explicit HttpsClient(HttpsClientSettings settings);
  struct Prepared;
  Prepared prepare(const HttpRequest& request) const;
  HttpsClientSettings settings_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<ExtraTrust> extra_trust_;
};

// Reads a proxy text as the user types it: without a scheme it is taken as http://. Accepts
// http, https, socks5 and socks5h with a host and a port or the scheme's default.
base::Result<std::string> normalize_proxy_url(std::string_view text);

}  // namespace transport
