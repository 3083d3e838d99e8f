#include "app/kernel_check_env.h"

#include "storage/atomic_file.h"
#include "engine/tun_section.h"
#include "lines/node.h"

namespace app {

base::Result<settings::ModePolicy> LinesPolicySource::current() {
  auto policy = lines::current_connection_policy(slot_);
  if (!policy) return std::unexpected(policy.error());
  return settings::ModePolicy{policy->doh_url, policy->default_mode, policy->allow_mode_change};
}

base::Result<std::string> EngineKernelCheckEnv::placeholder_config() {
  lines::Node node;
  node.name = "validation";
  // The catalogue names the plain SOCKS protocol "socks5".
  node.protocol = "socks5";
  node.server = "127.0.0.1";
  node.port = 1080;
  auto built = TRY(lines::build_line_config(node));
  return built.text;
}

base::Result<std::string> EngineKernelCheckEnv::local_split_config(const std::string& config,
                                                                   const settings::Settings& s) {
  return split_(config, s);
}

base::Result<settings::KernelLaunch> EngineKernelCheckEnv::prepare_kernel_launch() {
  auto launch = engine::prepare_kernel_launch(paths_, record_list);
  if (!launch) return std::unexpected(launch.error());
  launch_ = *launch;
  return settings::KernelLaunch{launch->executable, launch->work_dir};
}

base::Status EngineKernelCheckEnv::validate_kernel_config(const std::filesystem::path& executable,
                                                          const std::filesystem::path& home,
                                                          const std::string& config) {
  if (!launch_ || launch_->executable != executable) {
    auto prepared = prepare_kernel_launch();
    if (!prepared) return std::unexpected(prepared.error());
  }
  // The kernel runs inside its home directory, which the check removes again after each run.
  TRY_STATUS(storage::create_private_dirs(home));
  return engine::validate_kernel_config(*launch_, home, config, test_options_);
}

base::Result<std::string> EngineKernelCheckEnv::apply_tun_section(const std::string& config,
                                                                  const settings::Settings& s) {
  return engine::apply_tun_section(config, engine::TunOptions{s.stack, s.mtu, s.ipv6});
}

}  // namespace app
