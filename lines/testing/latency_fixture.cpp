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

base::Status CountedConfigTests::test(const engine::KernelLaunch& kernel, std::string_view config) {
  count.fetch_add(1);
  if (pass_without_kernel) return {};
  return kernel_.test(kernel, config);
}

Node http_line(std::string name, std::uint16_t port) {
  return Node{std::move(name), "http", "127.0.0.1", port, base::json::Json::object()};
}

LatencyHarness::LatencyHarness(const base::Clock& clock, std::chrono::milliseconds slot_wait) {
  control_env = install.control(nlohmann::json::object());
  const std::string refresh = subscription_refresh_address(op::kDefaultApiOrigin);
  policy.replace(Policy{});
  rules = std::make_unique<RulesEnv>(
      RulesEnv{.paths = install.paths, .refresh_address = refresh, .policy = policy, .account_client = {}, .clock = clock});
  config_tests = std::make_unique<CountedConfigTests>(
      engine::ConfigTestOptions{.time_limit = kLocalExchangeLimit, .env_add = control_env});
  subscriptions = std::make_unique<SubscriptionDeps>(SubscriptionDeps{.paths = install.paths,
                                                                      .refresh_address = refresh,
                                                                      .engine_lock = engine_lock,
                                                                      .rules = *rules,
                                                                      .config_test = *config_tests,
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
      .policy = policy,
      .load_settings = []() -> base::Result<settings::Settings> { return settings::Settings{}; },
      .user_kernel = [this]() -> base::Result<engine::ControllerEndpoint> {
        if (on_user_kernel) on_user_kernel();
        if (!user_kernel) return base::fail("请先启动线路内核");
        return *user_kernel;
      },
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
