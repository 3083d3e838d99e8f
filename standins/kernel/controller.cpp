#include "standins/kernel/controller.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/http_read.h"
#include "standins/kernel/control.h"
#include "standins/kernel/delay.h"
#include "standins/kernel/kernel.h"
#include "standins/kernel/log.h"
#include "standins/kernel/net.h"

namespace pelk {
namespace {

namespace http = boost::beast::http;
using nlohmann::json;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr size_t kMaxRequestBody = 16 * 1024 * 1024;
constexpr auto kMaxDelayTimeout = std::chrono::milliseconds(60'000);

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view in, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
        hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else if (plus_is_space && in[i] == '+') {
      out += ' ';
    } else {
      out += in[i];
    }
  }
  return out;
}

std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    auto eq = part.find('=');
    std::string key = percent_decode(part.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : percent_decode(part.substr(eq + 1), true);
    out.emplace(key, value);
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    auto slash = path.find('/');
    out.push_back(percent_decode(path.substr(0, slash), false));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

Response make(const Request& req, http::status status, const json& body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.keep_alive(req.keep_alive());
  if (!body.is_null()) res.body() = body.dump();
  res.prepare_payload();
  return res;
}

Response message(const Request& req, http::status status, const std::string& text) {
  return make(req, status, json{{"message", text}});
}

Response no_content(const Request& req) {
  Response res{http::status::no_content, req.version()};
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

// Pads an answer with trailing blanks (still valid JSON) so tests can reach size limits exactly.
Response padded(const Request& req, const json& body) {
  Response res = make(req, http::status::ok, body);
  long long want = load_control().answer_size_bytes;
  if (want > 0 && static_cast<long long>(res.body().size()) < want) {
    res.body().append(static_cast<size_t>(want) - res.body().size(), ' ');
    res.prepare_payload();
  }
  return res;
}

bool secret_matches(const std::string& given, const std::string& secret) {
  std::string want = "Bearer " + secret;
  return given.size() == want.size() && CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

asio::awaitable<Response> delay_request(Kernel& kernel, const Request& req, const std::string& name,
                                        const std::map<std::string, std::string>& query) {
  Control ctl = load_control();
  auto ex = co_await asio::this_coro::executor;
  if (ctl.delay_sleep_ms > 0) {
    asio::steady_timer t(ex, std::chrono::milliseconds(ctl.delay_sleep_ms));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ctl.delay_status > 0) co_return message(req, static_cast<http::status>(ctl.delay_status), "scripted delay answer");
  if (ctl.delay_body) {
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.keep_alive(req.keep_alive());
    res.body() = *ctl.delay_body;
    res.prepare_payload();
    co_return res;
  }
  auto url = query.find("url");
  auto timeout = query.find("timeout");
  if (url == query.end() || url->second.empty() || timeout == query.end())
    co_return message(req, http::status::bad_request, "Body invalid");
  const std::string& t = timeout->second;
  if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos)
    co_return message(req, http::status::bad_request, "Body invalid");
  std::vector<std::pair<int, int>> expected;
  auto exp = query.find("expected");
  if (exp != query.end() && !parse_expected(exp->second, expected))
    co_return message(req, http::status::bad_request, "Body invalid");
  if (!kernel.has_outbound(name)) co_return message(req, http::status::not_found, "resource not found");
  if (ctl.delay_ms) {
    kernel.record_delay(name, *ctl.delay_ms);
    co_return make(req, http::status::ok, json{{"delay", *ctl.delay_ms}});
  }
  auto ms = std::min(std::chrono::milliseconds(std::stoll(t)), kMaxDelayTimeout);
  DelayOutcome out = co_await measure_delay(kernel, name, url->second, expected, ms);
  switch (out.status) {
    case DelayOutcome::Status::ok: co_return make(req, http::status::ok, json{{"delay", out.delay_ms}});
    case DelayOutcome::Status::timeout:
      log::debug("[Delay] {} {}: timeout", name, url->second);
      co_return message(req, http::status::gateway_timeout, "Timeout");
    case DelayOutcome::Status::failed: break;
  }
  log::debug("[Delay] {} {}: {}", name, url->second, out.error);
  co_return message(req, http::status::service_unavailable, "An error occurred in the delay test");
}

asio::awaitable<Response> handle(Kernel& kernel, const Request& req, const std::string& secret) {
  std::string_view target(req.target().data(), req.target().size());
  auto qmark = target.find('?');
  std::string_view path = target.substr(0, qmark);
  auto query = parse_query(qmark == std::string_view::npos ? "" : target.substr(qmark + 1));
  auto seg = split_path(path);
  auto verb = req.method();

  if (!secret.empty() && !secret_matches(std::string(req[http::field::authorization]), secret))
    co_return message(req, http::status::unauthorized, "Unauthorized");
  Control ctl = load_control();
  if (ctl.controller_status > 0)
    co_return message(req, static_cast<http::status>(ctl.controller_status), "scripted answer");

  if (seg.empty()) {
    if (verb == http::verb::get) co_return make(req, http::status::ok, json{{"hello", "pelk"}});
  } else if (seg[0] == "version" && seg.size() == 1) {
    if (verb == http::verb::get) co_return padded(req, json{{"meta", true}, {"version", kVersion}});
  } else if (seg[0] == "configs" && seg.size() == 1) {
    if (verb == http::verb::get) co_return padded(req, kernel.configs_json());
    if (verb == http::verb::patch) {
      auto body = json::parse(req.body(), nullptr, false);
      if (body.is_discarded()) co_return message(req, http::status::bad_request, "Body invalid");
      auto st = kernel.patch(body, ctl.patch_tun_ignored);
      if (!st) co_return message(req, http::status::bad_request, st.error().text);
      co_return no_content(req);
    }
    if (verb == http::verb::put) {
      if (ctl.put_config_status > 0)
        co_return message(req, static_cast<http::status>(ctl.put_config_status), "scripted answer");
      auto body = json::parse(req.body(), nullptr, false);
      if (body.is_discarded() || !body.is_object()) co_return message(req, http::status::bad_request, "Body invalid");
      std::string payload = body.value("payload", std::string());
      std::string file = body.value("path", std::string());
      if (payload.empty() && !file.empty()) {
        // Only files inside the work directory: the path comes from the request.
        std::error_code fec;
        auto base = std::filesystem::weakly_canonical(kernel.work_dir(), fec);
        auto full = std::filesystem::weakly_canonical(std::filesystem::path(kernel.work_dir()) / file, fec);
        auto rel = full.lexically_relative(base);
        if (fec || rel.empty() || rel.begin()->string() == "..")
          co_return message(req, http::status::bad_request, "path is not in the work directory");
        std::ifstream in(full, std::ios::binary);
        if (!in) co_return message(req, http::status::bad_request, fmt::format("open {}: no such file", file));
        std::stringstream ss;
        ss << in.rdbuf();
        payload = ss.str();
      }
      if (payload.empty()) co_return message(req, http::status::bad_request, "Body invalid");
      auto doc = parse_document(payload);
      if (!doc) co_return message(req, http::status::bad_request, doc.error().text);
      auto cfg = build_config(std::move(*doc), kernel.work_dir());
      if (!cfg) {
        log::error("Apply configuration error: {}", cfg.error().text);
        co_return message(req, http::status::bad_request, cfg.error().text);
      }
      log::info("Start initial configuration in progress");
      kernel.apply(std::move(*cfg));
      log::info("Configuration updated through the controller");
      co_return no_content(req);
    }
  } else if (seg[0] == "proxies") {
    if (seg.size() == 1 && verb == http::verb::get) co_return padded(req, kernel.proxies_json());
    if (seg.size() == 2 || (seg.size() == 3 && seg[2] == "delay")) {
      const std::string& name = seg[1];
      if (seg.size() == 3) {
        if (verb == http::verb::get) co_return co_await delay_request(kernel, req, name, query);
      } else if (verb == http::verb::get) {
        if (!kernel.has_outbound(name)) co_return message(req, http::status::not_found, "resource not found");
        co_return padded(req, kernel.proxy_json(name));
      } else if (verb == http::verb::put) {
        if (!kernel.has_outbound(name)) co_return message(req, http::status::not_found, "resource not found");
        if (ctl.select_status > 0)
          co_return message(req, static_cast<http::status>(ctl.select_status), "scripted answer");
        auto body = json::parse(req.body(), nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("name") || !body["name"].is_string())
          co_return message(req, http::status::bad_request, "Body invalid");
        auto st = kernel.select(name, body["name"].get<std::string>());
        if (!st) co_return message(req, http::status::bad_request, st.error().text);
        co_return no_content(req);
      }
    }
  } else if (seg[0] == "connections") {
    if (seg.size() == 1 && verb == http::verb::get) co_return padded(req, kernel.connections_json());
    if (seg.size() == 1 && verb == http::verb::delete_) {
      kernel.close_all_connections();
      co_return no_content(req);
    }
    if (seg.size() == 2 && verb == http::verb::delete_) {
      if (!kernel.close_connection(seg[1])) co_return message(req, http::status::not_found, "resource not found");
      co_return no_content(req);
    }
  } else if (seg[0] == "rules" && seg.size() == 1) {
    if (verb == http::verb::get) {
      json rules = json::array();
      for (const auto& r : kernel.config().rules)
        rules.push_back({{"type", r.type}, {"payload", r.payload}, {"proxy", r.target}});
      co_return padded(req, json{{"rules", rules}});
    }
  } else {
    co_return message(req, http::status::not_found, "resource not found");
  }
  if (seg.size() <= 3 && (seg.empty() || seg[0] == "version" || seg[0] == "configs" || seg[0] == "proxies" ||
                          seg[0] == "connections" || seg[0] == "rules"))
    co_return message(req, http::status::method_not_allowed, "method not allowed");
  co_return message(req, http::status::not_found, "resource not found");
}

}  // namespace

Controller::Controller(Kernel& kernel, std::string address, std::string secret)
    : kernel_(kernel), address_(std::move(address)), secret_(std::move(secret)) {}

bool Controller::open() {
  std::string host;
  std::uint16_t port = 0;
  if (!split_host_port(address_, host, port)) {
    log::error("External controller listen error: invalid address {}", address_);
    return false;
  }
  if (host.empty()) host = "0.0.0.0";
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) {
    log::error("External controller listen error: invalid address {}", address_);
    return false;
  }
  auto acc = std::make_shared<tcp::acceptor>(kernel_.io());
  tcp::endpoint ep(ip, port);
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log::error("External controller listen error: listen tcp {}: {}", address_, ec.message());
    return false;
  }
  log::info("RESTful API listening at: {}", format_host_port(host, acc->local_endpoint().port()));
  asio::co_spawn(kernel_.io(), accept_loop(acc), asio::detached);
  return true;
}

asio::awaitable<void> Controller::accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!acceptor->is_open()) co_return;
      continue;
    }
    asio::co_spawn(kernel_.io(), session(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> Controller::session(tcp::socket sock) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    boost::system::error_code ec;
    http::request_parser<http::string_body> parser;
    co_await base::http_read::async_read_capped(sock, buffer, parser, kMaxRequestBody,
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    Request req = parser.release();
    if (load_control().controller_hang) {
      // Read on until the client gives up, answering nothing.
      std::array<char, 1024> sink;
      for (;;) {
        co_await sock.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
    }
    Response res = co_await handle(kernel_, req, secret_);
    log::debug("[API] {} {} {}", std::string(req.method_string()), std::string(req.target()), res.result_int());
    co_await http::async_write(sock, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !res.keep_alive()) {
      sock.shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
  }
}

}  // namespace pelk
