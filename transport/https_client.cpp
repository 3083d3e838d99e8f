#include "transport/https_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/url.h"

namespace transport {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct Exchange {
  std::size_t cap = 0;
  bool got_status = false;
  bool over_cap = false;
  HttpResponse response;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 1xx, say): only the final answer's headers count.
    exchange->got_status = true;
    exchange->response.headers.clear();
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    exchange->response.headers.emplace(lower(trim(line.substr(0, colon))),
                                       std::string(trim(line.substr(colon + 1))));
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string& body = exchange->response.body;
  if (body.size() + n > exchange->cap) {
    // Keep at most cap + 1 bytes: enough to know the body is over, never more.
    body.append(data, std::min(n, exchange->cap + 1 - body.size()));
    exchange->over_cap = true;
    return 0;  // aborts the transfer
  }
  body.append(data, n);
  return n;
}

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every certificate of a PEM file; an error when it cannot be read or holds none.
base::Result<std::vector<X509Ptr>> read_pem_certificates(const std::filesystem::path& file) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), &BIO_free);
  if (!bio) return base::fail(fmt::format("cannot read the trusted authority file {}", file.string()));
  std::vector<X509Ptr> certs;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(cert);
  ERR_clear_error();  // the read that ends the loop leaves "no start line" behind
  if (certs.empty()) return base::fail(fmt::format("no certificate in the trusted authority file {}", file.string()));
  return certs;
}

}  // namespace

base::Result<std::filesystem::path> read_trust_file(const std::filesystem::path& file) {
  if (!file.is_absolute()) return base::fail(fmt::format("the trusted authority file {} is not an absolute path", file.string()));
  if (auto certs = read_pem_certificates(file); !certs) return std::unexpected(certs.error());
  return file;
}

// The certificates of `test_trust_file`, added to the platform's store of every TLS connection.
struct HttpsClient::ExtraTrust {
  std::vector<X509Ptr> certs;

  static CURLcode add_to_context(CURL*, void* ssl_ctx, void* user) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (const auto& cert : static_cast<ExtraTrust*>(user)->certs) {
      // A certificate the store already holds is not an error.
      if (X509_STORE_add_cert(store, cert.get()) != 1) ERR_clear_error();
    }
    return CURLE_OK;
  }
};

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// The connection cache, TLS sessions and name lookups shared by every transfer of one client.
struct HttpsClient::Pool {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
  ~Pool() {
    if (share != nullptr) curl_share_cleanup(share);
  }
};

HttpsClient::HttpsClient(HttpsClientSettings settings)
    : settings_(std::move(settings)), pool_(std::make_unique<Pool>()) {}

HttpsClient::~HttpsClient() = default;

base::Result<std::shared_ptr<HttpsClient>> HttpsClient::create(HttpsClientSettings settings) {
  if (!curl_ready()) return base::fail("HTTP library unavailable");
  if (settings.proxy) settings.proxy->url = TRY(normalize_proxy_url(settings.proxy->url));
  std::unique_ptr<ExtraTrust> extra_trust;
  if (settings.test_trust_file) {
    extra_trust = std::make_unique<ExtraTrust>();
    extra_trust->certs = TRY(read_pem_certificates(*settings.test_trust_file));
  }
  std::shared_ptr<HttpsClient> client(new HttpsClient(std::move(settings)));
  client->extra_trust_ = std::move(extra_trust);
  Pool& pool = *client->pool_;
  pool.share = curl_share_init();
  if (pool.share == nullptr) return base::fail("HTTP connection pool unavailable");
  curl_share_setopt(pool.share, CURLSHOPT_LOCKFUNC, &Pool::lock);
  curl_share_setopt(pool.share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
  curl_share_setopt(pool.share, CURLSHOPT_USERDATA, &pool);
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS})
    if (curl_share_setopt(pool.share, CURLSHOPT_SHARE, data) != CURLSHE_OK)
      return base::fail("HTTP connection pool unavailable");
  return client;
}

// One transfer handle set up for a request, freed with its header list.
struct HttpsClient::Prepared {
  CURL* curl = nullptr;
  curl_slist* list = nullptr;
  curl_slist* connect_to = nullptr;
  Prepared() = default;
  Prepared(Prepared&& other) noexcept
      : curl(std::exchange(other.curl, nullptr)),
        list(std::exchange(other.list, nullptr)),
        connect_to(std::exchange(other.connect_to, nullptr)) {}
  Prepared& operator=(Prepared&&) = delete;
  ~Prepared() {
    if (list != nullptr) curl_slist_free_all(list);
    if (connect_to != nullptr) curl_slist_free_all(connect_to);
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

HttpsClient::Prepared HttpsClient::prepare(const HttpRequest& request) const {
  Prepared prepared;
  prepared.curl = curl_easy_init();
  if (prepared.curl == nullptr) return prepared;
  CURL* curl = prepared.curl;
  // Request headers replace default headers of the same name.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : settings_.default_headers) {
    const bool replaced = std::any_of(request.headers.begin(), request.headers.end(),
                                      [&](const auto& r) { return lower(r.first) == lower(h.first); });
    if (!replaced) headers.push_back(h);
  }
  headers.insert(headers.end(), request.headers.begin(), request.headers.end());
  curl_slist*& list = prepared.list;
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip before a body.
  list = curl_slist_append(list, "Expect:");
  if (request.body && std::none_of(headers.begin(), headers.end(),
                                   [](const auto& h) { return lower(h.first) == "content-type"; }))
    list = curl_slist_append(list, "Content-Type: application/json");

  curl_easy_setopt(curl, CURLOPT_SHARE, pool_->share);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(request.timeout.value_or(settings_.exchange_timeout).count()));
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.idle_lifetime.count()));
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, static_cast<long>(settings_.idle_per_host));
  if (settings_.user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, settings_.user_agent->c_str());
  if (extra_trust_) {
    // Added on top of the platform's store, which CURLOPT_CAINFO would replace.
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &ExtraTrust::add_to_context);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, extra_trust_.get());
  }
  if (settings_.proxy) {
    curl_easy_setopt(curl, CURLOPT_PROXY, settings_.proxy->url.c_str());
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (settings_.proxy->credentials) {
      curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, settings_.proxy->credentials->first.c_str());
      curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, settings_.proxy->credentials->second.c_str());
      curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
    }
  } else {
    // An empty proxy turns off the environment's proxy variables as well.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
  }
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.method != "GET") {
    // libcurl silently sends a request again when a pooled connection turns out dead; a request
    // that may change server state must reach the server at most once, so it never reuses one.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (!settings_.test_connect_to.empty()) {
    for (const auto& entry : settings_.test_connect_to) prepared.connect_to = curl_slist_append(prepared.connect_to, entry.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, prepared.connect_to);
  }
  return prepared;
}

HttpResult HttpsClient::send(const HttpRequest& request, std::size_t body_cap) const {
  Prepared prepared = prepare(request);
  CURL* curl = prepared.curl;
  if (curl == nullptr) return std::unexpected(HttpFailure{HttpFailureKind::kBeforeStatus, "no handle"});
  Exchange exchange;
  exchange.cap = body_cap;
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);

  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

  if (exchange.over_cap) return std::unexpected(HttpFailure{HttpFailureKind::kOverCap, "body over cap"});
  if (rc != CURLE_OK) {
    HttpFailureKind kind = exchange.got_status ? HttpFailureKind::kWhileReading : HttpFailureKind::kBeforeStatus;
    return std::unexpected(HttpFailure{kind, curl_easy_strerror(rc)});
  }
  exchange.response.status = static_cast<int>(status);
  return std::move(exchange.response);
}

namespace {

struct StreamExchange {
  explicit StreamExchange(HttpStreamSink& s) : sink(s) {}
  HttpStreamSink& sink;
  bool got_status = false;
  bool head_passed = false;
  bool stopped = false;
  int status = 0;
  std::multimap<std::string, std::string> headers;
};

std::size_t on_stream_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<StreamExchange*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    exchange->got_status = true;
    exchange->headers.clear();
    const auto blank = line.find(' ');
    exchange->status = blank == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(blank + 1, 3)).c_str());
    return n;
  }
  if (trim(line).empty()) {
    // The end of one head; an informational answer is followed by another.
    if (exchange->status >= 100 && exchange->status < 200) return n;
    exchange->head_passed = true;
    if (!exchange->sink.on_head(exchange->status, exchange->headers)) {
      exchange->stopped = true;
      return 0;
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos)
    exchange->headers.emplace(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return n;
}

std::size_t on_stream_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<StreamExchange*>(user);
  if (!exchange->sink.on_chunk(std::string_view(data, size * count))) {
    exchange->stopped = true;
    return 0;
  }
  return size * count;
}

int on_stream_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* exchange = static_cast<StreamExchange*>(user);
  if (exchange->sink.keep_going()) return 0;
  exchange->stopped = true;
  return 1;
}

}  // namespace

std::expected<int, HttpFailure> HttpsClient::stream(const HttpRequest& request, HttpStreamSink& sink) const {
  Prepared prepared = prepare(request);
  CURL* curl = prepared.curl;
  if (curl == nullptr) return std::unexpected(HttpFailure{HttpFailureKind::kBeforeStatus, "no handle"});
  StreamExchange exchange(sink);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_stream_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_stream_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_stream_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);

  const CURLcode rc = curl_easy_perform(curl);
  const HttpFailureKind kind = exchange.head_passed ? HttpFailureKind::kWhileReading : HttpFailureKind::kBeforeStatus;
  if (exchange.stopped) return std::unexpected(HttpFailure{kind, "stopped"});
  if (rc != CURLE_OK) return std::unexpected(HttpFailure{kind, curl_easy_strerror(rc)});
  return exchange.status;
}

base::Result<std::string> normalize_proxy_url(std::string_view text) {
  std::string candidate(text);
  if (candidate.find("://") == std::string::npos) candidate = "http://" + candidate;
  auto url = base::Url::parse(candidate);
  if (!url) return base::fail("invalid proxy URL");
  const std::string& scheme = url->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h")
    return base::fail("unsupported proxy scheme");
  if (!url->has_host()) return base::fail("proxy URL without a host");
  if (!url->path_is_root() || url->has_query() || url->has_fragment())
    return base::fail("proxy URL with a path");
  if (!url->port_or_default()) return base::fail("proxy URL without a port");
  // Credentials written into the address stay there, percent-encoded as parsed.
  std::string userinfo;
  if (url->has_credentials()) userinfo = url->username() + (url->password() ? ":" + *url->password() : "") + "@";
  return scheme + "://" + userinfo + *url->host() + ":" + std::to_string(*url->port_or_default());
}

}  // namespace transport
