/*
 * Builds the IPv6 report from two independent sources: direct requests to the echo services, and
 * questions to the running kernel's controller. ipv6_check_body starts the direct probe on a
 * thread of its own, asks the controller on the calling thread, then joins the probe and fills in
 * the local text. Both sides walk the same list of echo URLs in order and stop at the first
 * success. A failed controller request leaves the line unknown, and a failed probe makes the local
 * text the missing one.
 */
#include "network/ipv6_diagnostics.h"

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include <curl/curl.h>

#include "base/text.h"
#include "network/constants.h"
#include "platform/addresses.h"

namespace network {
namespace {

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// What take_capped has gathered; `full` tells a transfer ended at the limit from a write that
// failed.
struct CappedBody {
  std::string bytes;
  bool full = false;
};

// The curl write callback: returning fewer bytes than were offered makes curl end the transfer
// with CURLE_WRITE_ERROR. With a limit of 256, 250 bytes held and 11 offered, 6 are kept and 0 is
// returned. A chunk that exactly fills the room is still accepted, and `full` stays false.
size_t take_capped(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<CappedBody*>(user);
  size_t n = size * count;
  size_t room = kIpv6EchoReadLimitBytes - body->bytes.size();
  body->bytes.append(data, std::min(n, room));
  if (n > room) {
    // Enough has been read; ending the transfer here is the limit, not a failure.
    body->full = true;
    return 0;
  }
  return n;
}

bool is_ipv6_text(const std::string& text) {
  return platform::parse_ipv6(text).has_value();
}

// One echo GET over IPv6 only; the trimmed answer when it is 2xx and UTF-8.
std::optional<std::string> ask_echo(const std::string& url, std::chrono::milliseconds connect_limit,
                                    std::chrono::milliseconds request_limit) {
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return std::nullopt;
  CURL* c = curl.get();
  CappedBody body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // An empty string makes curl ignore the proxy environment variables as well, so the answer tells
  // of the direct route.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // A redirect is not followed, so its 3xx status fails the range check below.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which would not suit a request made off the
  // main thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V6));
  // The `host!` prefix makes curl read the rest as a local address, here the IPv6 wildcard, and
  // not as an interface name.
  curl_easy_setopt(c, CURLOPT_INTERFACE, "host!::");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request_limit.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, take_capped);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  // A write error counts as success only when take_capped caused it at the limit; the bytes kept
  // so far are then judged like a whole body.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body.full)) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return std::nullopt;
  if (!base::text::is_valid_utf8(body.bytes)) return std::nullopt;
  const char* blanks = " \t\r\n\v\f";
  auto first = body.bytes.find_first_not_of(blanks);
  // A blank body is an answer, not a failure; it comes back empty and the caller's address check
  // turns it down.
  if (first == std::string::npos) return std::string();
  auto last = body.bytes.find_last_not_of(blanks);
  return body.bytes.substr(first, last - first + 1);
}

// Percent-encodes all but letters, digits and `-._~`, so that an `&` or `=` inside the echo URL
// cannot end its parameter. A colon, 0x3A, becomes %3A. Reading bytes as unsigned keeps the table
// index within 0 to 15 for non-ASCII text.
std::string encode_query_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
        ch == '.' || ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0x0f]);
    }
  }
  return out;
}

bool delay_reached(const engine::ControllerEndpoint& endpoint, const std::string& group, const std::string& url,
                   std::chrono::milliseconds limit) {
  engine::ControllerExchange exchange;
  exchange.path = engine::encode_url_path("/proxies/" + group + "/delay");
  // The timeout in the query is for the controller's own test; `limit` bounds the exchange on this
  // side.
  exchange.query = "url=" + encode_query_value(url) + "&timeout=" + kIpv6DelayTestTimeoutMs;
  exchange.timeout = limit;
  auto answer = engine::controller_exchange(endpoint, exchange);
  if (!answer || answer->status < 200 || answer->status > 299) return false;
  auto doc = nlohmann::json::parse(answer->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto delay = doc.find("delay");
  if (delay == doc.end()) return false;
  // The parser stores 0 and 120 as unsigned, so both count as reached; 1.5, -1 and the text "120"
  // do not.
  if (delay->is_number_unsigned()) return true;
  return delay->is_number_integer() && delay->get<std::int64_t>() >= 0;
}

// Tests the delay through one group, CORVANE before selected, against each echo URL until one is
// reached. Failed tests do not show that the line lacks IPv6, so they too end as unknown.
std::string line_report(const engine::ControllerEndpoint& endpoint, const std::vector<std::string>& echo_urls,
                        std::chrono::milliseconds delay_limit) {
  auto proxies = engine::controller_request(endpoint, "/proxies", false);
  if (!proxies || !proxies->is_object()) return std::string(kIpv6LineUnknown);
  auto groups = proxies->find("proxies");
  if (groups == proxies->end() || !groups->is_object()) return std::string(kIpv6LineUnknown);
  std::string group;
  if (groups->contains("CORVANE")) {
    group = "CORVANE";
  } else if (groups->contains("selected")) {
    group = "selected";
  } else {
    return std::string(kIpv6LineUnknown);
  }
  for (const auto& url : echo_urls) {
    if (delay_reached(endpoint, group, url, delay_limit)) return std::string(kIpv6LineSupported);
  }
  return std::string(kIpv6LineUnknown);
}

}  // namespace

nlohmann::json ipv6_report_json(const Ipv6Report& report) {
  return nlohmann::json{{"local", report.local}, {"line", report.line}, {"applied", report.applied}};
}

bool ipv6_stack_available(platform::Sockets& sockets) { return sockets.ipv6_available(); }

bool probe_ipv6(const std::vector<std::string>& echo_urls, std::chrono::milliseconds connect_limit,
                std::chrono::milliseconds request_limit) {
  for (const auto& url : echo_urls) {
    auto answer = ask_echo(url, connect_limit, request_limit);
    if (answer && is_ipv6_text(*answer)) return true;
  }
  return false;
}

Ipv6Report ipv6_check_body(const Ipv6CheckEnv& env) {
  // The direct probe starts first so that it runs beside the controller requests.
  bool skip_probe = env.hosted_tun();
  std::future<bool> direct;
  std::jthread prober;  // joined on every way out
  if (!skip_probe) {
    // The task holds copies of its inputs, so the thread does not read `env` while the controller
    // requests use it.
    std::packaged_task<bool()> task(
        [urls = env.echo_urls, connect = env.probe_connect_limit, request = env.probe_request_limit] {
          return probe_ipv6(urls, connect, request);
        });
    direct = task.get_future();
    prober = std::jthread(std::move(task));
  }

  // These texts stand when there is no controller to ask.
  Ipv6Report report{"", std::string(kIpv6LineBeforeConnect), std::string(kIpv6AppliedBeforeConnect)};
  if (auto endpoint = env.controller()) {
    if (!endpoint->ipv6) {
      report.applied = std::string(kIpv6AppliedUnknown);
    } else {
      report.applied = std::string(*endpoint->ipv6 ? kIpv6AppliedOn : kIpv6AppliedOff);
    }
    report.line = line_report(*endpoint, env.echo_urls, env.delay_request_limit);
  }

  if (skip_probe) {
    report.local = std::string(kIpv6LocalUnknownUnderTun);
  } else {
    // Joining is valid only in this branch: without a started thread, join would throw.
    prober.join();
    bool reached = false;
    try {
      reached = direct.get();
    } catch (...) {
      // A probe that ended abnormally reached nothing.
      reached = false;
    }
    report.local = std::string(reached ? kIpv6LocalSupported : kIpv6LocalMissing);
  }
  return report;
}

}  // namespace network
