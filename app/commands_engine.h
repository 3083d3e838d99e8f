#pragma once
// The kernel engine's commands wired to the dispatcher: core_runtime, core_versions, core_check,
// core_config_save and core_config_load. Blocking work runs on the runtime's blocking pool.
#include "app/dispatcher.h"
#include "app/state_objects.h"
#include "base/result.h"
#include "base/runtime.h"
#include "engine/kernel_config.h"
#include "engine/run_constants.h"
#include "operator/session.h"
#include "platform/paths.h"

namespace app {

inline constexpr std::string_view kEngineBlockingJobFailedText = "blocking task did not complete";

struct EngineCommandDeps {
  base::Runtime& runtime;
  engine::Runtime& engine;
  tun_service::Runtime& service;
  const platform::Paths& paths;
  // The process's sign-in, whose verdict core_config_save needs ("请先登录", "设备已下线，请重新登录").
  const op::Session& session;
  engine::ConfigTestOptions test_options = {};
  // The one port a configuration from the page may listen on (engine/page_config.h).
  std::uint16_t page_config_port = engine::kMixedPort;
};

void register_engine_commands(Dispatcher& dispatcher, EngineCommandDeps deps);

}  // namespace app
