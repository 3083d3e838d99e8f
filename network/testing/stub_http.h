#pragma once
// A plain HTTP server for the diagnostics tests, on one loopback address ("127.0.0.1" or "::1"),
// answering each request from a handler and keeping what it was asked.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "engine/controller.h"

namespace network::testing {

// The limit of an exchange with a stub that answers: no loaded machine outlasts it, so a test's
// outcome never depends on how long the answer took.
inline constexpr std::chrono::milliseconds kStubExchangeLimit = std::chrono::seconds(60);

struct StubRequest {
  std::string target;
  std::string authorization;
};

class StubHttp {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };
  using Handler = std::function<Answer(const StubRequest&)>;

  StubHttp(const std::string& address, Handler handler)
      : handler_(std::move(handler)), acceptor_(io_, {boost::asio::ip::make_address(address), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StubHttp() {
    io_.stop();
    thread_.join();
  }
  StubHttp(const StubHttp&) = delete;
  StubHttp& operator=(const StubHttp&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // "127.0.0.1:<port>" or "[::1]:<port>"
  std::string host_port() const {
    auto a = acceptor_.local_endpoint().address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(port());
  }
  std::string url(const std::string& path = "/") const { return "http://" + host_port() + path; }

  std::vector<StubRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      serve(socket);
      accept();
    });
  }

  void serve(boost::asio::ip::tcp::socket& socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    StubRequest seen{std::string(req.target()), std::string(req[http::field::authorization])};
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(seen);
    }
    Answer answer = handler_(seen);
    http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(false);
    res.body() = answer.body;
    res.prepare_payload();
    http::write(socket, res, ec);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<StubRequest> requests_;
};

// The controller of a kernel that `http` stands in for, with kStubExchangeLimit for every exchange.
inline engine::ControllerEndpoint stub_controller(const StubHttp& http, const std::string& secret,
                                                  std::optional<bool> ipv6 = std::nullopt) {
  engine::ControllerEndpoint endpoint{http.host_port(), secret, secret.substr(0, 16), ipv6};
  endpoint.limits = {kStubExchangeLimit, kStubExchangeLimit, kStubExchangeLimit, kStubExchangeLimit};
  return endpoint;
}

}  // namespace network::testing
