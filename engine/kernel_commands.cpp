#include "engine/kernel_commands.h"

#include <mutex>

#include "storage/atomic_file.h"
#include "base/text.h"
#include "engine/config_save.h"
#include "engine/constants.h"
#include "engine/engine_state.h"
#include "engine/page_config.h"
#include "storage/private_store.h"

namespace engine {

base::Result<nlohmann::json> core_check(KernelCommandEnv& env, std::string_view config) {
  TRY_STATUS(check_page_config(config, env.client_port));
  std::lock_guard lock(env.engine.local_kernel_lock);
  auto launch = TRY(prepare_kernel_launch(env.paths, env.record_list));
  TRY_STATUS(validate_kernel_config(launch, launch.work_dir, config, env.test_options));
  return nlohmann::json(nullptr);
}

base::Result<nlohmann::json> core_config_save(KernelCommandEnv& env, std::string_view config) {
  TRY_STATUS(env.session.require());
  TRY_STATUS(check_page_config(config, env.client_port));
  std::lock_guard lock(env.engine.local_kernel_lock);
  if (env.engine.local_kernel) {
    auto exited = env.engine.local_kernel->child.wait_for(std::chrono::milliseconds::zero());
    if (!exited) return std::unexpected(exited.error());
    if (!*exited) return base::fail(std::string(kStopKernelBeforeSave));
  }
  auto launch = TRY(prepare_kernel_launch(env.paths, env.record_list));
  // The last started kernel's save goes in first, or it would replace this one.
  settle_config_save_locked(env.engine);
  TRY_STATUS(save_kernel_config(launch, launch.config_path, launch.work_dir, config, env.test_options));
  return nlohmann::json(nullptr);
}

base::Result<std::string> load_saved_kernel_config(KernelCommandEnv& env) {
  {
    // The last started kernel's configuration, once its save has ended.
    std::lock_guard lock(env.engine.local_kernel_lock);
    settle_config_save_locked(env.engine);
  }
  auto launch = TRY(prepare_kernel_launch(env.paths, env.record_list));
  auto saved = storage::read_private_cache(launch.config_path);
  if (saved) {
    if (!base::text::is_valid_utf8(*saved)) return base::fail(std::string(kSavedConfigNotUtf8));
    return std::move(*saved);
  }
  if (!storage::is_missing(saved.error())) return std::unexpected(saved.error());

  auto data = TRY(env.paths.data_dir());
  auto legacy = storage::read_private_cache(data / kCoresDirName / kLegacyKernelDirName / kKernelConfigName);
  if (!legacy) {
    if (storage::is_missing(legacy.error())) return std::string();
    return base::fail(std::string(kLegacyConfigUnreadable));
  }
  if (!base::text::is_valid_utf8(*legacy)) return base::fail(std::string(kLegacyConfigNotUtf8));
  launch = TRY(prepare_kernel_launch(env.paths, env.record_list));
  TRY_STATUS(save_kernel_config(launch, launch.config_path, launch.work_dir, *legacy, env.test_options));
  return std::move(*legacy);
}

base::Result<nlohmann::json> core_config_load(KernelCommandEnv& env) {
  TRY(load_saved_kernel_config(env));
  return nlohmann::json("");
}

}  // namespace engine
