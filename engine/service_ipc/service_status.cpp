#include "engine/service_ipc/service_status.h"

#include "engine/kernel_files.h"
#include "engine/legacy_cleanup.h"
#include "engine/service_ipc/constants.h"

namespace engine {

base::json::OrderedJson encode_service_status(const ServiceStatus& s) {
  base::json::OrderedJson out = base::json::OrderedJson::object();
  out["state"] = std::string(service_state_name(s.state));
  out["packaged"] = s.packaged;
  out["ready"] = s.ready;
  out["running"] = s.running;
  out["needsApproval"] = s.needsApproval;
  out["switchProtection"] = s.switchProtection;
  out["message"] = s.message;
  return out;
}

namespace {

// The digest of the "pelk" record when the embedded records can be read and carry one.
std::optional<std::string> kernel_digest(std::string_view records_text) {
  auto records = base::json::parse(records_text.empty() ? kernel_record_list_text() : records_text);
  if (!records || !records->is_array()) return std::nullopt;
  for (const auto& record : *records) {
    const auto* id = base::json::member(record, "id");
    const auto* sha = base::json::member(record, "sha256");
    if (id && *id == "pelk" && sha && sha->is_string()) return sha->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

ServiceStatus service_readiness(const ReadinessEnv& env) {
  ServiceStatus status;
  status.message = std::string(kServiceInstallText);
  status.state = ServiceState::kUnavailable;
  if (verify_service_component(env.paths, service_ipc::kInstallerComponent, env.component_manifest)) {
    status.packaged = true;
    status.needsApproval = true;
    if (auto digest = kernel_digest(env.kernel_records)) {
      status.state = service_ipc::inspect_service_installation(env.link, env.programs, {"pelk.exe", *digest});
      if (status.state == ServiceState::kReady) {
        status.message = std::string(kServiceReadyText);
        status.ready = true;
        status.needsApproval = false;
      }
    }
  }
  status.running = env.session_running();
  status.switchProtection = false;
  return status;
}

base::Task<base::Result<ServiceStatus>> service_status_cached(base::Runtime& runtime, ServiceStatusCache cache,
                                                              ReadinessJob readiness) {
  auto permit = co_await cache.gate.async_acquire();
  if (cache.slot) co_return *cache.slot;
  auto outcome = co_await runtime.blocking(std::move(readiness));
  if (!outcome) co_return base::fail(std::string(kServiceStatusReadFailedText));
  cache.slot = std::make_shared<const ServiceStatus>(*outcome);
  co_return std::move(*outcome);
}

base::Task<base::Result<ServiceStatus>> refresh_service_status(base::Runtime& runtime, ServiceStatusCache cache,
                                                               ReadinessJob readiness) {
  auto outcome = co_await runtime.blocking(std::move(readiness));
  if (!outcome) co_return base::fail(std::string(kServiceStatusTaskText));
  {
    auto permit = co_await cache.gate.async_acquire();
    cache.slot = std::make_shared<const ServiceStatus>(*outcome);
  }
  co_return std::move(*outcome);
}

}  // namespace engine
