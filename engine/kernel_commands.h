#pragma once
// Bodies of the kernel commands that test, save and load a configuration. Each is blocking; the
// command layer runs it on the blocking pool.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "engine/kernel_config.h"
#include "engine/run_constants.h"
#include "engine/state_objects.h"
#include "operator/session.h"
#include "platform/paths.h"

namespace engine {

struct KernelCommandEnv {
  engine::Runtime& engine;
  const platform::Paths& paths;
  // Saving refuses without a signed-in user ("请先登录", "设备已下线，请重新登录").
  const op::Session& session;
  ConfigTestOptions test_options = {};
  // The kernel record list; the embedded one when empty (tests pass their own).
  std::string record_list = {};
  // The one port the page's configuration may listen on (engine/page_config.h).
  std::uint16_t client_port = kMixedPort;
};

// `core_check`: the kernel's verdict on `config` (null on success), for a configuration the page
// may hand over (check_page_config) only.
base::Result<nlohmann::json> core_check(KernelCommandEnv& env, std::string_view config);

// `core_config_save`: tests `config` and stores it as the saved configuration; refused while a
// local kernel runs, and for a configuration the page may not hand over.
base::Result<nlohmann::json> core_config_save(KernelCommandEnv& env, std::string_view config);

// The saved configuration ("" when none), taking over the one an older version left under
// `cores/mihomo`. For the backend only: it holds line credentials and may hold a controller
// secret.
base::Result<std::string> load_saved_kernel_config(KernelCommandEnv& env);

// `core_config_load`: loads (and migrates) the saved configuration and reports its failures, but
// answers the empty text: the front end only echoes it back to `core_stop`, which ignores it, and
// the text must not reach the page.
base::Result<nlohmann::json> core_config_load(KernelCommandEnv& env);

}  // namespace engine
