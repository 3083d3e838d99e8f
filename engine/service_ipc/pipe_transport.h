#pragma once
// HTTP/1.1 over the platform's named pipe, with a small pool of kept-alive connections.
//
// Every new connection is vouched for before use: the pipe layer names the server's process and
// `ServerCheck` must accept it, otherwise the connection is closed unused. Retries follow one
// rule: a request is sent again only when it cannot have reached the service (the connection
// could not be opened, or a pooled connection turned out closed before any byte was written),
// or when it only reads (GET). A request that may have been delivered and changes something is
// never sent twice, and it never rides on a kept connection (which the service may be closing).
//
// Blocking; one client serves one operation on one thread and is dropped with it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "engine/service_ipc/constants.h"
#include "platform/named_pipe.h"

namespace engine::service_ipc {

struct TransportSettings {
  std::chrono::milliseconds default_timeout = kDefaultRequestTimeout;
  std::uint32_t max_retries = kMaxRetries;
  std::chrono::milliseconds retry_delay = kRetryDelay;
  std::size_t max_pooled = kMaxPooledConnections;
  std::chrono::milliseconds idle_limit = kPoolIdleLimit;
  std::chrono::milliseconds obtain_limit = kConnectionObtainLimit;
  std::uint32_t open_attempts = kOpenAttempts;
  std::chrono::milliseconds open_backoff = kOpenFirstBackoff;
  std::size_t answer_cap_bytes = kAnswerCapBytes;
};

// Accepts or refuses the process serving a new connection.
using ServerCheck = std::function<base::Status(std::uint32_t server_pid)>;

enum class Method { kGet, kPost, kDelete };

struct PipeRequest {
  Method method = Method::kGet;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> json_body;
  std::optional<std::chrono::milliseconds> timeout;  // unset: the default
};

struct PipeAnswer {
  unsigned status = 0;
  std::string body;
};

class PipeHttpClient {
 public:
  PipeHttpClient(platform::NamedPipes& pipes, std::string pipe_name, ServerCheck check, TransportSettings settings);
  ~PipeHttpClient();
  PipeHttpClient(const PipeHttpClient&) = delete;
  PipeHttpClient& operator=(const PipeHttpClient&) = delete;

  // Sends one request and reads its answer, whatever its status. The error text is the
  // transport's: the pipe layer's, the server check's, or the exchange's.
  base::Result<PipeAnswer> send(const PipeRequest& request);

  // How many connections were opened (each one checked); for tests.
  std::size_t connections_opened() const { return opened_; }

 private:
  struct Connection;
  struct Failure;

  std::expected<std::unique_ptr<Connection>, Failure> obtain(bool reuse);
  std::expected<std::unique_ptr<Connection>, Failure> open();
  std::expected<PipeAnswer, Failure> exchange(Connection& connection, const PipeRequest& request);
  void give_back(std::unique_ptr<Connection> connection);

  platform::NamedPipes& pipes_;
  std::string pipe_name_;
  ServerCheck check_;
  TransportSettings settings_;
  std::deque<std::unique_ptr<Connection>> idle_;
  std::size_t opened_ = 0;
};

}  // namespace engine::service_ipc
