#include "lines/testing/latency_fixture.h"

#include <algorithm>

#include "storage/atomic_file.h"
#include "engine/kernel_config.h"
#include "lines/latency_constants.h"
#include "lines/subscriptions.h"
#include "operator/constants.h"
#include "storage/private_store.h"

namespace lines::testing {

namespace fs = std::filesystem;

base::Result<std::string> FakeNativeLines::session_fingerprint() {
  std::lock_guard lock(mutex_);
  if (!fingerprint_) return base::fail("请先登录");
  return *fingerprint_;
}

base::Result<NativeGrant> FakeNativeLines::resolve(std::string_view) {
  return base::fail("该 KVR 线路未获当前账号授权，请重新同步线路");
}

bool FakeNativeLines::still_authorised(const NativeGrant&) { return false; }

base::Result<std::string> FakeNativeLines::fill_native_entries(std::string config) {
  return fill_without_native_entries(std::move(config));
}

void FakeNativeLines::set_fingerprint(std::optional<std::string> fingerprint) {
  std::lock_guard lock(mutex_);
  fingerprint_ = std::move(fingerprint);
}

Node http_line(std::string name, std::uint16_t port) {
  return Node{std::move(name), "http", "127.0.0.1", port, base::json::Json::object()};
}

LatencyHarness::LatencyHarness(const base::Clock& clock, std::chrono::milliseconds slot_wait) {
  control_env = install.control(nlohmann::json::object());
  const std::string refresh = subscription_refresh_address(op::kDefaultApiOrigin);
  subscriptions = std::make_unique<SubscriptionDeps>(SubscriptionDeps{
      .paths = install.paths,
      .refresh_address = refresh,
      .engine_lock = engine_lock,
      .kernel_launch = [this] { return engine::prepare_kernel_launch(install.paths); },
      .validate = [this](const engine::KernelLaunch& launch, const std::string& config) {
        engine::ConfigTestOptions options;
        options.time_limit = kLocalExchangeLimit;
        options.env_add = control_env;
        return engine::validate_kernel_config(launch, launch.work_dir, config, options);
      },
      .update_geoip = [](AirportRules&) { return base::Status{}; },
      .effective_rule_source = []() -> base::Result<std::string> { return std::string("client"); },
      .airport_rule_config = [](const std::string& config, const AirportRules&) -> base::Result<std::string> {
        return config;
      },
      .clock = clock});
  latency = std::make_unique<LatencyService>(LatencyDeps{
      .runtime = runtime,
      .connection_gate = gate,
      .generation = generation,
      .shut_down = shut_down,
      .paths = install.paths,
      .processes = *processes,
      .refresh_address = refresh,
      .current_line = current_line,
      .native = native,
      .policy = [this]() -> base::Result<Policy> { return policy; },
      .load_settings = []() -> base::Result<settings::Settings> { return settings::Settings{}; },
      .user_kernel = [this]() -> base::Result<engine::ControllerEndpoint> {
        if (on_user_kernel) on_user_kernel();
        if (!user_kernel) return base::fail("请先启动线路内核");
        return *user_kernel;
      },
      .kernel_launch = [this] { return engine::prepare_kernel_launch(install.paths); },
      .probe_options = ProbeKernelOptions{.env_add = control_env,
                                          .start_limit = kLocalExchangeLimit,
                                          .ready_attempt = kReadyAttemptLimit},
      .slot_wait = slot_wait,
      .delay_request_limit = kLocalExchangeLimit,
      .clock = clock});
}

LatencyHarness::~LatencyHarness() {
  runtime.shutdown();
  latency.reset();
}

void LatencyHarness::store_lines(const std::vector<std::pair<std::string, Node>>& lines) {
  Subscription s;
  s.id = "1";
  s.name = "account";
  s.url = subscription_refresh_address(op::kDefaultApiOrigin);
  s.updated_at = 1;
  s.route_revision = 1;
  for (const auto& [id, node] : lines) s.entries.push_back(Entry{id, node});
  auto path = subscription_file_path(install.paths, s.id);
  if (!path || !storage::write_private_cache(*path, write_subscription(s))) throw std::runtime_error("cannot store lines");
}

void LatencyHarness::control(const nlohmann::json& faults) { (void)install.control(faults); }

fs::path LatencyHarness::latency_dir() const { return install.root.path() / "cache" / kLatencyFolder; }

std::vector<std::string> LatencyHarness::work_dirs() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(latency_dir(), ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace lines::testing
