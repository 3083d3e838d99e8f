#pragma once
// The operator stand-in (standins/operator) as a child process of an end-to-end test: its own
// certificate authority in a private directory, a free loopback port, an admin client, and a
// clean stop that leaves no process behind.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/result.h"
#include "transport/https_client.h"

namespace e2e {

using namespace std::chrono_literals;

inline constexpr auto kStandInStartLimit = 60s;
inline constexpr auto kStandInStopLimit = 10s;

// Why the stand-in cannot run on this machine (node or its packages missing); nothing when it can.
std::optional<std::string> standin_unavailable_reason();

class OperatorStandIn {
 public:
  // Makes the authority under `dir` and starts the server; fails when it does not print its
  // origin within kStandInStartLimit. Port 0 lets the system choose; a test of the program as
  // built gives the port of the build's default API origin.
  static base::Result<std::unique_ptr<OperatorStandIn>> start(const std::filesystem::path& dir, int port = 0);
  ~OperatorStandIn();
  OperatorStandIn(const OperatorStandIn&) = delete;
  OperatorStandIn& operator=(const OperatorStandIn&) = delete;

  const std::string& origin() const { return origin_; }
  int port() const { return port_; }
  std::filesystem::path ca_file() const { return dir_ / "ca.crt"; }
  // The entrance signing key the server published (standard base64).
  base::Result<std::string> entrance_public_key() const;

  // One call of the admin surface: the answer's JSON (any status below 300) or its error.
  base::Result<nlohmann::json> admin(const std::string& method, const std::string& route,
                                     const std::optional<nlohmann::json>& body = std::nullopt);

  // SIGTERM, then waits for the exit (kStandInStopLimit) and for every process of its group to
  // be gone. The exit status, or an error when it had to be killed.
  base::Result<base::ExitStatus> stop();

 private:
  OperatorStandIn(std::filesystem::path dir, base::Child child, std::string admin_token);

  std::filesystem::path dir_;
  base::Child child_;
  pid_t group_ = -1;
  std::string admin_token_;
  std::string origin_;
  int port_ = 0;
  std::shared_ptr<transport::HttpsClient> admin_client_;
};

// True when nothing accepts connections on 127.0.0.1:`port`.
bool loopback_port_closed(int port);

}  // namespace e2e
