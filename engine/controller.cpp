/*
 * Performs blocking HTTP requests to the kernel's controller with libcurl. controller_exchange
 * builds the URL and headers, runs the transfer and sorts the outcome into a status with an
 * optional body or a fixed failure text; controller_request adds the JSON parsing and the DELETE
 * rules on top. Each call has its own curl handle, header list and Sink, so calls share nothing
 * but the one-time library initialisation. A status outside 200 to 299 is not a failure for
 * controller_exchange, so its callers have to check it.
 */
#include "engine/controller.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/url.h"

namespace engine {

namespace {

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void global_init() {
  // curl_easy_init would otherwise initialise the library itself, which not every libcurl build
  // can do from several threads at once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What write_body needs during a transfer: the handle to ask for the status, and the place where
// the body collects. over_cap tells a deliberate stop apart from a broken connection, since curl
// reports both as an error.
struct Sink {
  CURL* curl = nullptr;
  bool read_body = true;
  std::string body;
  bool over_cap = false;
};

bool success_status(long status) { return status >= 200 && status <= 299; }

// Called by curl for each piece of the body. Returning fewer bytes than it was given makes curl
// abort with a write error, which controller_exchange ignores unless it wanted the body.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
  // Only a successful answer's body is wanted; anything else ends the transfer here.
  if (!sink->read_body || !success_status(status)) return 0;
  // Checked before appending, so the buffer never grows past the cap. A body of exactly 2097152
  // bytes still fits; one byte more is refused.
  if (sink->body.size() + n > kControllerAnswerMaxBytes) {
    sink->over_cap = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

bool is_path_encoded(unsigned char c) {
  // The URL Standard's path percent-encode set: C0 controls, space, ", #, <, >, ?, `, {, },
  // DEL and everything outside ASCII.
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Works byte by byte, so a UTF-8 character becomes one escape for each of its bytes. "%" is left
// alone, so a path that is already encoded is not encoded twice, and a literal "%" in a name has
// to be escaped by the caller.
std::string encode_url_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (is_path_encoded(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string controller_status_text(long status) { return fmt::format("{}{}", kControllerStatusPrefix, status); }

base::Result<ControllerAnswer> controller_exchange(const ControllerEndpoint& endpoint,
                                                   const ControllerExchange& exchange) {
  global_init();
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return base::fail("failed to initialise the HTTP client");

  auto base_url = base::Url::parse(fmt::format("http://{}/", endpoint.address));
  if (!base_url) return std::unexpected(base_url.error());
  std::string url = base_url->origin() + encode_url_path(exchange.path);
  if (exchange.query) url += "?" + *exchange.query;

  std::unique_ptr<curl_slist, ListFree> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    // curl_slist_append normally returns the same head pointer, so ownership is released before
    // the reset; resetting directly would free the list still in use. On failure it returns null
    // and the old list stays owned.
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  if (!add_header("Authorization: Bearer " + endpoint.secret)) return base::fail("failed to build the request");
  if (exchange.body && !add_header("Content-Type: application/json")) return base::fail("failed to build the request");
  // No "Expect: 100-continue" round: the kernel answers at once.
  if (exchange.body && !add_header("Expect:")) return base::fail("failed to build the request");

  Sink sink;
  sink.curl = curl.get();
  sink.read_body = exchange.read_body;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  // Straight to 127.0.0.1: no configured, environment or system proxy.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its time-outs, which matters in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  const std::chrono::milliseconds limit = exchange.timeout.value_or(endpoint.limits.request);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
  if (exchange.body) {
    // curl does not copy this buffer, nor the header list. Both have to stay alive until
    // curl_easy_perform returns, which they do here.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, exchange.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body->size()));
  }

  CURLcode rc = curl_easy_perform(c);
  ControllerAnswer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  // The status is looked at before the curl result: 0 means that no response arrived, whether the
  // connection was refused or timed out. With a status present, an aborted transfer may simply be
  // write_body declining the body.
  if (answer.status == 0) return base::fail(std::string(kControllerUnreachable));
  if (exchange.read_body && success_status(answer.status)) {
    // Has to come before the check of rc, because going over the cap also leaves rc as an error
    // and would be reported as a failed read.
    if (sink.over_cap) return base::fail(std::string(kControllerAnswerTooLarge));
    if (rc != CURLE_OK) return base::fail(std::string(kControllerReadFailed));
    answer.body = std::move(sink.body);
  }
  return answer;
}

base::Result<nlohmann::json> controller_request(const ControllerEndpoint& endpoint, std::string_view path,
                                                bool del) {
  ControllerExchange exchange;
  exchange.method = del ? "DELETE" : "GET";
  exchange.path = std::string(path);
  exchange.read_body = !del;
  auto answer = TRY(controller_exchange(endpoint, exchange));
  if (!success_status(answer.status)) {
    // 13 is the length of "/connections/", so the bare "/connections" does not qualify and its 404
    // remains an error.
    if (del && answer.status == 404 && path.size() >= 13 && path.starts_with("/connections/"))
      return nlohmann::json(nullptr);
    return base::fail(controller_status_text(answer.status));
  }
  if (del) return nlohmann::json(nullptr);
  auto parsed = nlohmann::json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return base::fail(std::string(kControllerAnswerInvalid));
  return parsed;
}

}  // namespace engine
