#pragma once
// Helpers for tests that run the built kernel as a child process on loopback ports.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "standins/kernel/asio.h"

namespace pelk::testing {

using namespace std::chrono_literals;
using nlohmann::json;

// How long a test waits for a kernel, an origin or a process that does answer or end: a loaded
// machine (sanitizer builds, many suites at once) has taken seconds for one loopback exchange.
// Where a test means a wait to run out, it passes a short limit of its own.
inline constexpr std::chrono::milliseconds kAnswerLimit = 60s;

// A loopback port that was free a moment ago, below the ephemeral range and never the same number
// twice in one process (see base/testing/test_ports.h).
std::uint16_t free_port();
// A fresh random controller secret (64 hex digits).
std::string random_secret();

// A temporary directory removed with the object.
struct TempDir {
  TempDir();
  ~TempDir();
  std::string path;
};

// The kernel as a child process: configuration on standard input, output into a log file,
// killed and reaped when the object goes.
class KernelProcess {
 public:
  // `args` follow the executable; the work directory is a fresh temporary one.
  // `name_control` false: the environment names no control file at all, as the client starts it.
  KernelProcess(const std::string& config, std::vector<std::string> args, const json& control = nullptr,
                bool name_control = true);
  ~KernelProcess();
  KernelProcess(const KernelProcess&) = delete;
  KernelProcess& operator=(const KernelProcess&) = delete;

  // Exit status: the exit code, 128 + signal for a signal, nullopt while it still runs at the end.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  void signal(int sig);
  std::string output() const;
  void set_control(const json& control);
  const std::string& work_dir() const { return dir_.path; }
  pid_t pid() const { return pid_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A kernel started in run mode with its controller and mixed port on fresh loopback ports and a
// secret of its own. A port is free when picked but only taken when the kernel binds it, so the
// kernel's own log decides: a kernel that could not bind a listener is started again on new
// ports. With `wait_ready` the controller must be listening too; without it the constructor
// waits only for the inbounds (the controller may be scripted to come late or never).
struct RunningKernel {
  RunningKernel(json config, const json& control = nullptr, bool wait_ready = true);
  // For configurations that name ports of their own: `make_config` is called again for every
  // start, so it can pick new ones.
  RunningKernel(const std::function<json()>& make_config, const json& control = nullptr, bool wait_ready = true);
  std::uint16_t mixed = 0;
  std::uint16_t api = 0;
  std::string secret;
  std::unique_ptr<KernelProcess> process;
};

struct HttpAnswer {
  int status = 0;  // 0: no answer (refused, reset, timed out)
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// One request on a fresh connection to 127.0.0.1:port, bounded by `limit`.
HttpAnswer http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::map<std::string, std::string>& headers = {}, const std::string& body = "",
                        std::chrono::milliseconds limit = kAnswerLimit);
// A controller request with the kernel's Bearer secret.
HttpAnswer api(const RunningKernel& k, const std::string& method, const std::string& target,
               const std::string& body = "", std::chrono::milliseconds limit = kAnswerLimit);
json api_json(const RunningKernel& k, const std::string& target);
// Asks GET /version until it is answered 200 or `limit` has passed. A controller not listening
// refuses at once; one that listens is waited for as http_request does.
bool wait_ready(std::uint16_t api_port, const std::string& secret, std::chrono::milliseconds limit);

// A blocking loopback client socket with receive and send time-outs of kAnswerLimit.
class Client {
 public:
  explicit Client(std::uint16_t port);
  bool connected() const { return ok_; }
  void send(const std::string& data);
  std::string read_exact(size_t n);
  std::string read_until(const std::string& end);
  std::string read_all();  // until the peer closes or the time-out
  // Proxy handshakes; true when the proxy opened the tunnel.
  bool http_connect(const std::string& authority, const std::string& credentials = "");
  bool socks5_connect(const std::string& host, std::uint16_t port, const std::string& user = "",
                      const std::string& pass = "", unsigned char* method_out = nullptr);
  // A GET of `path` through the open tunnel; answers the status and body.
  HttpAnswer get(const std::string& host_header, const std::string& path);

 private:
  asio::io_context io_;
  tcp::socket sock_;
  bool ok_ = false;
};

// A loopback HTTP origin: "/generate_204" answers 204, "/slow" answers after 2 s, anything else
// 200 with "origin:" and the path. Counts the requests it answered.
class Origin {
 public:
  Origin();
  ~Origin();
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void serve(std::shared_ptr<tcp::socket> sock);
  asio::io_context io_;
  std::mutex mutex_;
  std::vector<std::pair<std::thread, std::shared_ptr<tcp::socket>>> workers_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace pelk::testing
