#pragma once
// The client side of the background service's pipe.
//
// Every operation opens its own transport client (`connect`), proves the process behind the
// pipe is the registered service, probes it with GET /magic, sends at most one typed request and
// drops the client again; nothing is kept between operations. The typed requests hand back the
// decoded envelope as it is: judging `code`, `message` and `data` is the caller's task.
//
// All calls block; run them on the blocking pool.
#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.h"
#include "engine/service_ipc/pipe_transport.h"
#include "engine/service_ipc/records.h"
#include "platform/named_pipe.h"
#include "platform/service_manager.h"

namespace engine::service_ipc {

// Accepts `pid` only when it is the running process of the registered service and that service
// runs as LocalSystem (names compared without ASCII case).
base::Status verify_pipe_server_process(platform::ServiceManager& services, std::uint32_t pid);

class ServiceLink {
 public:
  // `pipes` reaches the service; `services` vouches for the process behind the pipe.
  ServiceLink(platform::NamedPipes& pipes, platform::ServiceManager& services, TransportSettings settings = {});

  // A transport client whose probe got an answer (any status): "Failed to connect to IPC server: "
  // and the transport's text otherwise.
  base::Result<std::unique_ptr<PipeHttpClient>> connect() const;

  // GET /status.
  base::Result<Response<ServiceStatusSnapshot>> get_service_status(const ClientCredentials& credentials) const;
  // DELETE /clash/stop; the session is sent only when given.
  base::Result<Response<NoData>> stop_hosted_core(const ClientCredentials& credentials,
                                                  const std::optional<SessionRef>& session) const;
  // POST /clash/start.
  base::Result<Response<StartClashResult>> start_hosted_core(const ClientCredentials& credentials,
                                                             const StartPayload& payload) const;
  // GET /clash/logs.
  base::Result<Response<LogLines>> get_hosted_core_logs(const ClientCredentials& credentials) const;

  // The service manager's word that the service is not registered or registered and stopped, so
  // it can host nothing (it ends its kernel when it stops). False also when that cannot be asked.
  bool service_stopped() const;

  // The inspection's two queries (each on a client of its own).
  base::Result<Response<ProtocolInfo>> query_protocol() const;
  base::Result<Response<InstallationStatus>> query_installation(const std::vector<CoreRecord>& cores) const;

 private:
  platform::NamedPipes& pipes_;
  platform::ServiceManager& services_;
  TransportSettings settings_;
};

}  // namespace engine::service_ipc
