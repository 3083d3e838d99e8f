#include "engine/service_ipc/pipe_transport.h"

#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/http_read.h"
#include "engine/service_ipc/pipe_stream_io.h"

namespace engine::service_ipc {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

struct PipeHttpClient::Connection {
  explicit Connection(std::unique_ptr<platform::PipeStream> s) : stream(std::move(s)) {}
  std::unique_ptr<platform::PipeStream> stream;
  boost::beast::flat_buffer buffer;
  Clock::time_point last_used = Clock::now();
  bool reusable = false;
};

struct PipeHttpClient::Failure {
  enum class Kind {
    kNotSent,         // nothing reached the service
    kAbsent,          // nobody serves the pipe: the service is not running
    kRefused,         // the process behind the pipe is not the one we expect
    kMaybeDelivered,  // the request may have reached the service
    kUnreadable,      // the service answered with what cannot be taken; asking again gets the same
  };
  Kind kind;
  std::string text;
};

namespace {

http::verb verb_of(Method m) {
  switch (m) {
    case Method::kGet: return http::verb::get;
    case Method::kPost: return http::verb::post;
    case Method::kDelete: return http::verb::delete_;
  }
  return http::verb::get;
}

}  // namespace

PipeHttpClient::PipeHttpClient(platform::NamedPipes& pipes, std::string pipe_name, ServerCheck check,
                               TransportSettings settings)
    : pipes_(pipes),
      pipe_name_(std::move(pipe_name)),
      check_(std::move(check)),
      settings_(settings) {}

PipeHttpClient::~PipeHttpClient() { idle_.clear(); }

std::expected<std::unique_ptr<PipeHttpClient::Connection>, PipeHttpClient::Failure> PipeHttpClient::open() {
  using K = Failure::Kind;
  const auto deadline = Clock::now() + settings_.obtain_limit;
  std::string last = "no attempt to open the pipe was made";
  bool absent = false;
  auto backoff = settings_.open_backoff;
  for (std::uint32_t attempt = 0; attempt < settings_.open_attempts; ++attempt) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      last = "timed out while obtaining a pipe connection";
      break;
    }
    auto connected = pipes_.connect(pipe_name_, left);
    if (connected) {
      if (connected->server_pid == 0) return std::unexpected(Failure{K::kRefused, "the pipe server's process is unknown"});
      if (auto accepted = check_(connected->server_pid); !accepted)
        return std::unexpected(Failure{K::kRefused, accepted.error().text});
      ++opened_;
      return std::make_unique<Connection>(std::move(connected->stream));
    }
    last = connected.error().text();
    absent = connected.error().code == platform::win::kFileNotFound;
    if (attempt + 1 < settings_.open_attempts) {
      std::this_thread::sleep_for(backoff);
      backoff *= 2;
    }
  }
  return std::unexpected(Failure{absent ? K::kAbsent : K::kNotSent, last});
}

std::expected<std::unique_ptr<PipeHttpClient::Connection>, PipeHttpClient::Failure> PipeHttpClient::obtain(bool reuse) {
  while (reuse && !idle_.empty()) {
    auto connection = std::move(idle_.back());
    idle_.pop_back();
    if (Clock::now() - connection->last_used > settings_.idle_limit) continue;
    // One that has become readable while idle was closed by the service (or carries bytes nobody
    // asked for); either way it cannot carry a request.
    if (connection->stream->readable()) continue;
    return connection;
  }
  return open();
}

void PipeHttpClient::give_back(std::unique_ptr<Connection> connection) {
  if (idle_.size() >= settings_.max_pooled) return;
  connection->last_used = Clock::now();
  idle_.push_back(std::move(connection));
}

std::expected<PipeAnswer, PipeHttpClient::Failure> PipeHttpClient::exchange(Connection& c, const PipeRequest& request) {
  using K = Failure::Kind;
  http::request<http::string_body> req{verb_of(request.method), request.path, 11};
  req.set(http::field::host, "localhost");
  for (const auto& [name, value] : request.headers) req.set(name, value);
  if (request.json_body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *request.json_body;
  }
  req.prepare_payload();

  http::response_parser<http::string_body> parser;
  const auto timeout = request.timeout.value_or(settings_.default_timeout);

  // One deadline for the whole exchange, the request's writing and the answer's reading.
  PipeStreamIo io(*c.stream, Clock::now() + timeout);
  error_code ec;
  http::write(io, req, ec);
  if (!ec) ec = base::http_read::read_capped(io, c.buffer, parser, settings_.answer_cap_bytes);
  const K unsure = io.written() == 0 ? K::kNotSent : K::kMaybeDelivered;
  if (io.timed_out()) {
    return std::unexpected(Failure{unsure, fmt::format("the service did not answer within {} ms", timeout.count())});
  }
  if (ec == http::error::body_limit) {
    return std::unexpected(
        Failure{K::kUnreadable, fmt::format("后台服务的答复超过 {} 字节，未予读取", settings_.answer_cap_bytes)});
  }
  if (ec) return std::unexpected(Failure{unsure, io.failure() ? io.failure()->text() : ec.message()});
  auto& answer = parser.get();
  c.reusable = answer.keep_alive();
  return PipeAnswer{answer.result_int(), std::move(answer.body())};
}

base::Result<PipeAnswer> PipeHttpClient::send(const PipeRequest& request) {
  using K = Failure::Kind;
  std::uint32_t retries = 0;
  for (;;) {
    // A kept connection may be closed by the service at any moment; a request that changes
    // something goes out on a fresh one, so such a close can never be mistaken for its failure.
    auto connection = obtain(request.method == Method::kGet);
    std::optional<Failure> failure;
    if (connection) {
      auto answer = exchange(**connection, request);
      if (answer) {
        if ((*connection)->reusable) give_back(std::move(*connection));
        return std::move(*answer);
      }
      failure = std::move(answer).error();
    } else {
      failure = std::move(connection).error();
    }
    // Only what cannot have reached the service, or what only reads, is sent again; a pipe nobody
    // serves is not waited for (the opening's own attempts allow for a server between two
    // connections), so a client without a running service learns it at once, not a second later.
    bool again = failure->kind == K::kNotSent || (failure->kind == K::kMaybeDelivered && request.method == Method::kGet);
    if (!again || retries >= settings_.max_retries) return base::fail(std::move(failure->text));
    ++retries;
    std::this_thread::sleep_for(settings_.retry_delay);
  }
}

}  // namespace engine::service_ipc
