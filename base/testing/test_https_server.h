#pragma once
// An HTTPS server for tests, on 127.0.0.1 only.
//
// A certificate authority is made fresh for each test run (TestAuthority); the server's leaf
// certificate names 127.0.0.1, localhost and the names under updates.test (a download server
// reached by name) and is signed by it. Only a client told to trust the
// authority's file (a test setting) accepts the server, so nothing of it leaks into a normal build.
//
// Answers are scripted per method and path: one fixed answer, a sequence (the last repeats) or a
// handler. An answer may wait before it is sent, drop the connection before the status line, or
// promise more body than it sends. Every request is logged with its headers, query and body so a
// test can assert exactly what reached the server. Several servers may share one authority (for
// gateways and entrance files).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// A throw-away certificate authority and one leaf certificate for 127.0.0.1 and localhost.
class TestAuthority {
 public:
  // Generates the keys and writes `ca.pem` into a fresh temporary directory (removed by the
  // destructor).
  TestAuthority();
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& leaf_cert_pem() const { return leaf_cert_pem_; }
  const std::string& leaf_key_pem() const { return leaf_key_pem_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
  std::string ca_pem_;
  std::string leaf_cert_pem_;
  std::string leaf_key_pem_;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;  // without "?"; empty when none
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::chrono::steady_clock::time_point received_at;

  // The first value of a header (name in any case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedResponse {
  enum class Kind {
    kRespond,        // status, headers and body
    kDropConnection, // close the connection before anything is sent
    kCutBody,        // announce `body.size() + 1000` bytes, send `body`, then close
    kStallBody,      // announce `body.size() + 1000` bytes, send `body`, then send nothing more
    kUnsized,        // no Content-Length: `body`, then close the connection to end it
  };
  Kind kind = Kind::kRespond;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};

  static ScriptedResponse json(int status, std::string body) {
    ScriptedResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
  }
  static ScriptedResponse drop() {
    ScriptedResponse r;
    r.kind = Kind::kDropConnection;
    return r;
  }
  ScriptedResponse&& with_delay(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
  ScriptedResponse&& with_header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
};

using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

class TestHttpsServer {
 public:
  explicit TestHttpsServer(const TestAuthority& authority);
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string origin() const;

  // Scripts `method` and `path` (without query). A later call replaces the earlier one.
  void on(std::string method, std::string path, ScriptedResponse response);
  void on(std::string method, std::string path, std::vector<ScriptedResponse> sequence);
  void on(std::string method, std::string path, Handler handler);
  // Unscripted requests get 404 with {"error":{"message":"not found"}}.

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  std::size_t count(std::string_view method, std::string_view path) const;
  std::size_t count() const;
  void clear_log();

  // Off: every answer closes its connection, so a client never reuses one. A client may send a
  // request again by itself when a reused connection turns out closed; tests that count requests
  // after dropped connections turn keep-alive off to see only the attempts the code under test made.
  void set_keep_alive(bool on) { keep_alive_ = on; }

  // Stops accepting, closes every open connection and joins the server's threads.
  void stop();

 private:
  struct Route {
    std::vector<ScriptedResponse> sequence;
    std::size_t next = 0;
    Handler handler;
  };
  struct Impl;

  ScriptedResponse answer_for(const RecordedRequest& request);
  void serve(int fd);

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<RecordedRequest> log_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> keep_alive_{true};
};

}  // namespace testsupport
