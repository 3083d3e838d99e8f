#include "tools/stale-service-sweep/cleanup.h"

#include <memory>
#include <thread>

#include "tools/stale-service-sweep/constants.h"
#include "tools/stale-service-sweep/wfp.h"

namespace sweep {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

Status wait_until_stopped(ServiceHandle& service, Clock& clock, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto state = service.query_state();
    if (!state) return std::unexpected(state.error());
    if (*state == ServiceState::kStopped) return {};
    if (clock.now() > deadline) return std::unexpected(Failure{0, std::string(kServiceNotStoppedText)});
    clock.sleep(kStopPollInterval);
  }
}

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

Status cleanup(ServiceControl& services, FilterEngine& filters, Clock& clock, std::string_view service_name) {
  // Declared in the order they are opened, so they close last opened first on every way out.
  auto manager = services.open_manager();
  if (!manager) return std::unexpected(manager.error());

  std::unique_ptr<ServiceHandle> service;
  if (auto opened = (*manager)->open_service(service_name)) {
    service = std::move(*opened);
  } else if (opened.error().code != win::kServiceDoesNotExist) {
    return std::unexpected(opened.error());
  }

  if (service) {
    auto state = service->query_state();
    if (!state) return std::unexpected(state.error());
    if (*state != ServiceState::kStopped) {
      if (auto stopped = service->stop(); !stopped && stopped.error().code != win::kServiceNotActive) return stopped;
    }
    if (auto waited = wait_until_stopped(*service, clock, clock.now() + kStopWaitLimit); !waited) return waited;
  }

  auto guard = wfp::Guard::OpenForCleanup(filters, std::string(service_name));
  if (!guard) return std::unexpected(guard.error());
  if (auto cleared = (*guard)->Clear(); !cleared) return cleared;

  if (service) return service->remove();
  return {};
}

}  // namespace sweep
