#pragma once
// The runtime configuration of one kernel start: the line configuration with a controller on a
// free port of 127.0.0.1 and a fresh secret written into it, and the endpoint through which the
// client reaches that kernel afterwards.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/random.h"
#include "base/result.h"
#include "engine/controller.h"
#include "platform/sockets.h"

namespace engine {

inline constexpr std::string_view kControllerSecretUnavailable = "无法生成内核控制密钥";
inline constexpr std::string_view kRuntimeConfigNotJson = "运行配置必须为 JSON";

struct RuntimeConfig {
  std::string text;  // pretty JSON, keys sorted
  ControllerEndpoint endpoint;
  // The document `text` was written from, for the steps that read the configuration after it.
  nlohmann::json document;
};

// A TCP listener on 127.0.0.1 with a port the system chose; the port stays taken while it lives.
class LocalListener {
 public:
  static base::Result<LocalListener> open(platform::Sockets& sockets = platform::system_sockets());
  std::uint16_t port() const { return held_->port(); }

 private:
  explicit LocalListener(std::unique_ptr<platform::LoopbackListener> held) : held_(std::move(held)) {}
  std::unique_ptr<platform::LoopbackListener> held_;
};

base::Result<LocalListener> find_free_local_port(platform::Sockets& sockets = platform::system_sockets());

// Sets `external-controller`, `secret` and `external-ui` ("") on the configuration object.
base::Result<RuntimeConfig> prepare_runtime_config(std::string_view config,
                                                   base::Random& random = base::system_random());
// The same on a configuration already read (an object), which becomes the result's document.
base::Result<RuntimeConfig> prepare_runtime_document(nlohmann::json config,
                                                     base::Random& random = base::system_random());

}  // namespace engine
