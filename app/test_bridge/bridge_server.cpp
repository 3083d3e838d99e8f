/*
 * Runs a loopback HTTP server through which a page sends commands by POST and receives events over
 * a long-lived GET. One thread accepts, and each connection gets a thread of its own that blocks
 * on its socket. A single mutex guards the stop flag and the lists of sockets, threads and
 * streams. publish() only queues frames, which the stream's own thread then writes. stop() raises
 * the flag, shuts the sockets down to wake blocked calls and joins the threads.
 */
#include "app/test_bridge/bridge_server.h"

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/http_read.h"
#include "platform/shell/bridge.h"

namespace test_bridge {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A command that has not answered by then is reported as such; the page's own checks are shorter.
constexpr auto kCommandLimit = 120s;
// Comment lines keep an idle stream alive and find out when the page went away.
constexpr auto kStreamKeepAlive = 10s;

// Returns the raw text after the key's first "=", without percent-decoding: for
// "/x?a=1&window=main" the key "window" gives "main". A missing key and an empty value both give
// an empty string.
std::string query_value(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    // A pair without "=" is compared as a whole, so the second test is needed: for a bare "window"
    // eq is npos, eq + 1 wraps to 0, and the key itself would come back as its value.
    if (pair.substr(0, eq) == key && eq != std::string_view::npos) return std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return {};
}

}  // namespace

struct BridgeServer::Impl {
  struct Stream {
    std::string label;
    std::deque<std::string> pending;
  };

  CommandHandler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread accept_thread;

  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  // A list, because a connection's thread keeps a reference and an iterator to its socket while
  // other entries come and go.
  std::list<tcp::socket> sockets;  // every open connection, for stop()
  std::list<std::thread> threads;
  std::list<Stream> streams;

  void accept_loop();
  void serve(tcp::socket& socket);
  void command(tcp::socket& socket, const http::request<http::string_body>& request);
  void event_stream(tcp::socket& socket, const http::request<http::string_body>& request);
};

namespace {

std::string_view view(boost::beast::string_view text) { return {text.data(), text.size()}; }

http::response<http::string_body> answer(const http::request<http::string_body>& request, int status,
                                         std::string type, std::string body) {
  http::response<http::string_body> response{static_cast<http::status>(status), request.version()};
  const std::string_view origin = view(request[http::field::origin]);
  response.set(http::field::access_control_allow_origin, origin.empty() ? std::string("*") : std::string(origin));
  response.set(http::field::content_type, type);
  response.set(http::field::cache_control, "no-store");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  // Has to follow the body, since it works out the Content-Length from it.
  response.prepare_payload();
  return response;
}

}  // namespace

void BridgeServer::Impl::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    // The stop flag is checked and the socket registered under one lock. Either stop() finds the
    // socket in the list and shuts it down, or this loop sees the flag and drops it; no connection
    // can slip in between.
    std::lock_guard lock(mutex);
    if (stopping) return;
    // An accept that failed for its own reasons, with no stop under way, does not end the server.
    if (ec) continue;
    tcp::socket& kept = sockets.emplace_back(std::move(socket));
    auto at = std::prev(sockets.end());
    threads.emplace_back([this, &kept, at] {
      serve(kept);
      boost::system::error_code ignored;
      kept.shutdown(tcp::socket::shutdown_both, ignored);
      std::lock_guard held(mutex);
      // stop() closes what is left; a connection that ended on its own gives its socket back.
      if (!stopping) sockets.erase(at);
    });
  }
}

void BridgeServer::Impl::serve(tcp::socket& socket) {
  // Lives as long as the connection, because a read may already have taken in the start of the
  // next request. The parser, in contrast, handles one message and is made anew each round.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    boost::system::error_code ec = base::http_read::read_capped(socket, buffer, parser, platform::shell::kMaxRequestBodyBytes);
    if (ec) return;
    const auto& request = parser.get();
    const std::string_view target = view(request.target());
    const std::string_view path = target.substr(0, target.find('?'));
    if (request.method() == http::verb::get && path == kEventStreamPath) {
      // The stream takes over the connection for good; when it returns there is no further request
      // to read.
      event_stream(socket, request);
      return;
    }
    // A browser sends this preflight before a cross-origin POST whose content type is not a simple
    // one, and it sends the command only if the answer allows it.
    if (request.method() == http::verb::options) {
      auto response = answer(request, 204, "text/plain;charset=utf-8", "");
      response.set(http::field::access_control_allow_methods, "POST, GET, OPTIONS");
      response.set(http::field::access_control_allow_headers, "Content-Type");
      http::write(socket, response, ec);
    } else if (request.method() != http::verb::post) {
      http::write(socket, answer(request, 405, "text/plain;charset=utf-8", "commands are sent with POST"), ec);
    } else {
      command(socket, request);
      // command() keeps its write error to itself, so a connection that broke during the answer is
      // noticed by the next read.
      ec = {};
    }
    if (ec || !request.keep_alive()) return;
  }
}

void BridgeServer::Impl::command(tcp::socket& socket, const http::request<http::string_body>& request) {
  auto reply = [&](const base::Result<json>& result) {
    const auto ipc = platform::shell::ipc_answer(result);
    boost::system::error_code ec;
    http::write(socket, answer(request, ipc.status, ipc.content_type, ipc.body), ec);
  };
  auto parsed = platform::shell::parse_ipc_request(view(request.target()), request.body());
  if (!parsed) return reply(std::unexpected(parsed.error()));
  // Shared with the callback, because a late answer may arrive after this function has given up
  // and returned. The flag lets only the first answer through; a second set_value on the same
  // promise would throw.
  auto settled = std::make_shared<std::promise<base::Result<json>>>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto future = settled->get_future();
  handler(parsed->command, std::move(parsed->args), std::string(kCallerLabel),
          [settled, answered](base::Result<json> result) {
            if (!answered->exchange(true)) settled->set_value(std::move(result));
          });
  const auto deadline = std::chrono::steady_clock::now() + kCommandLimit;
  // Waits in steps of 100 ms, because a future cannot also be woken by the stop flag. A stop is
  // therefore noticed within about one step, and the deadline is checked just as often.
  while (future.wait_for(100ms) != std::future_status::ready) {
    bool ending = false;
    {
      std::lock_guard lock(mutex);
      ending = stopping;
    }
    if (ending) return reply(base::fail("the test bridge is stopping"));
    if (std::chrono::steady_clock::now() > deadline) {
      return reply(base::fail(fmt::format("command {} did not answer within {} s", parsed->command,
                                          std::chrono::seconds(kCommandLimit).count())));
    }
  }
  reply(future.get());
}

void BridgeServer::Impl::event_stream(tcp::socket& socket, const http::request<http::string_body>& request) {
  std::string label = query_value(view(request.target()), "window");
  if (label.empty()) label = std::string(kCallerLabel);
  const std::string_view origin = view(request[http::field::origin]);
  // Written by hand without a Content-Length, as the body has no known end. A line that starts
  // with a colon is a comment in an event stream, so the page gets no event from it.
  std::string head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "Access-Control-Allow-Origin: {}\r\nConnection: keep-alive\r\n\r\n: window {}\r\n\r\n",
      origin.empty() ? std::string("*") : std::string(origin), label);
  boost::system::error_code ec;
  std::unique_lock lock(mutex);
  if (stopping) return;
  // Registered before the head is sent: once the page sees the stream open, nothing is missed.
  auto stream = streams.insert(streams.end(), Stream{label, {}});
  // Released around each write, so that a page that reads slowly holds up neither publish() nor
  // the other connections.
  lock.unlock();
  asio::write(socket, asio::buffer(head), ec);
  lock.lock();
  while (!ec && !stopping) {
    // The predicate is tested before waiting, so frames queued during the last write go out at
    // once. If ten seconds pass with nothing queued, the keep-alive line is sent instead.
    changed.wait_for(lock, kStreamKeepAlive, [&] { return stopping || !stream->pending.empty(); });
    if (stopping) break;
    std::string out = stream->pending.empty() ? std::string(": keep-alive\r\n\r\n") : std::string();
    // Everything queued so far is joined into one write, in the order it was published.
    while (!stream->pending.empty()) {
      out += stream->pending.front();
      stream->pending.pop_front();
    }
    lock.unlock();
    asio::write(socket, asio::buffer(out), ec);
    lock.lock();
  }
  // Reached with the lock held on each way out of the loop. From here on publish() no longer
  // queues for this page and open_streams() no longer counts it.
  streams.erase(stream);
}

BridgeServer::BridgeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BridgeServer::~BridgeServer() { stop(); }

base::Result<std::unique_ptr<BridgeServer>> BridgeServer::start(std::uint16_t port, CommandHandler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  impl->acceptor.open(endpoint.protocol(), ec);
  // The first failing step leaves its error in ec and the remaining ones are skipped, so the
  // message below tells the real cause.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, ec.message()));
  // With port 0 the system picks a free port, so the number is read back from the socket.
  impl->port = impl->acceptor.local_endpoint().port();
  // The accept thread keeps this pointer. It stays valid when the unique_ptr moves into the
  // server, because the Impl itself does not move.
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(impl)));
}

std::uint16_t BridgeServer::port() const { return impl_->port; }

void BridgeServer::publish(const std::string& target, const std::string& event, const json& payload) {
  const json message{{"event", event}, {"payload", payload}};
  // The compact dump escapes line breaks inside strings, so the message fits on one data line, and
  // the blank line ends the event. Bytes that are not valid UTF-8 are replaced, where the default
  // handler would throw.
  const std::string frame =
      "data: " + message.dump(-1, ' ', false, json::error_handler_t::replace) + "\r\n\r\n";
  std::lock_guard lock(impl_->mutex);
  for (auto& stream : impl_->streams) {
    // An empty target reaches every open stream. If no stream has the label, the frame is dropped
    // and not kept for a later one.
    if (target.empty() || stream.label == target) stream.pending.push_back(frame);
  }
  impl_->changed.notify_all();
}

int BridgeServer::open_streams(const std::string& label) const {
  std::lock_guard lock(impl_->mutex);
  int count = 0;
  for (const auto& stream : impl_->streams) count += stream.label == label ? 1 : 0;
  return count;
}

void BridgeServer::stop() {
  std::list<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    // A second call returns at once, so the destructor adds nothing after an explicit stop().
    if (impl_->stopping) return;
    impl_->stopping = true;
    // Wakes the blocked accept and every blocked read; the threads then end on their own.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (auto& socket : impl_->sockets) ::shutdown(socket.native_handle(), SHUT_RDWR);
  }
  impl_->changed.notify_all();
  // Joined first: once the accept loop has ended, no thread can be added to the list taken below.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->mutex);
    // Moved out under the lock but joined without it, because each connection's thread needs the
    // mutex once more before it can end.
    threads = std::move(impl_->threads);
  }
  for (auto& thread : threads) thread.join();
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace test_bridge
