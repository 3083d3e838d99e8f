#pragma once
// An in-memory service table. `connect_error` makes every query fail with that code.
#include <map>
#include <optional>
#include <string>

#include "platform/service_manager.h"

namespace platform {

class FakeServiceManager final : public ServiceManager {
 public:
  SysResult<ServiceStatus> query_status(std::string_view name) override {
    if (connect_error) return sys_fail(*connect_error);
    auto it = services_.find(std::string(name));
    if (it == services_.end()) return sys_fail(win::kServiceDoesNotExist);
    return it->second.second;
  }
  SysResult<ServiceConfig> query_config(std::string_view name) override {
    if (connect_error) return sys_fail(*connect_error);
    auto it = services_.find(std::string(name));
    if (it == services_.end()) return sys_fail(win::kServiceDoesNotExist);
    return it->second.first;
  }
  SysStatus create_service(std::string_view name, const ServiceConfig& config) override {
    if (services_.contains(std::string(name))) return sys_fail(win::kServiceExists);
    services_[std::string(name)] = {config, {}};
    return {};
  }
  SysStatus delete_service(std::string_view name) override {
    if (services_.erase(std::string(name)) == 0) return sys_fail(win::kServiceDoesNotExist);
    return {};
  }
  SysStatus set_status(std::string_view name, const ServiceStatus& status) override {
    auto it = services_.find(std::string(name));
    if (it == services_.end()) return sys_fail(win::kServiceDoesNotExist);
    it->second.second = status;
    return {};
  }
  SysResult<std::vector<std::string>> list() override {
    std::vector<std::string> names;
    for (const auto& [n, s] : services_) names.push_back(n);
    return names;
  }

  // Registers a running service in one step.
  void add_running(const std::string& name, std::uint32_t pid, std::string account = "LocalSystem") {
    services_[name] = {ServiceConfig{"/opt/service", std::move(account), name}, ServiceStatus{ServiceState::kRunning, pid, 0}};
  }
  std::optional<std::uint32_t> connect_error;

 private:
  std::map<std::string, std::pair<ServiceConfig, ServiceStatus>> services_;
};

}  // namespace platform
