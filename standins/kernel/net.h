#pragma once
// Small asynchronous helpers shared by the inbound, outbound and controller code.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "standins/kernel/asio.h"
#include "standins/kernel/config.h"

// TRY_STATUS for coroutines: a failed status ends the coroutine with its error.
#define CO_TRY_STATUS(expr)                                                    \
  do {                                                                         \
    auto&& co_try_status_ = (expr);                                            \
    if (!co_try_status_) co_return std::unexpected(std::move(co_try_status_).error()); \
  } while (0)

namespace pelk {

// Runs `on_expire` once when the time runs out, unless the deadline was dropped first.
class Deadline {
 public:
  Deadline(asio::any_io_executor ex, std::chrono::milliseconds after, std::function<void()> on_expire);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool active = true;
    bool expired = false;
    std::function<void()> on_expire;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Connects `sock` to host:port, directly or through an http/socks5 line (`via`, null for
// direct). The caller bounds the time by closing the socket and cancelling the resolver.
asio::awaitable<base::Status> dial(tcp::socket& sock, tcp::resolver& resolver, const ProxyDef* via,
                                   const std::string& host, std::uint16_t port);

// Resolves a name to its first address.
asio::awaitable<base::Result<asio::ip::address>> resolve_first(tcp::resolver& resolver,
                                                               const std::string& host);

std::string base64_encode(std::string_view in);
std::string base64_decode(std::string_view in);  // empty on malformed input
std::string now_rfc3339();
std::string format_host_port(const std::string& host, std::uint16_t port);

}  // namespace pelk
