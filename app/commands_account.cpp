#include "app/commands_account.h"

#include "app/command_registry.h"
#include "operator/constants.h"
#include "operator/links.h"
#include "operator/saved_login.h"
#include "settings/advanced_settings.h"

namespace app {

namespace {

using nlohmann::json;

// Read-only view of what the coroutines below need; shared so each task's frame owns a reference.
struct Shared {
  base::Runtime& runtime;
  ConnectionGate& connection_gate;
  AccountSubsystem& account;
  platform::LinkLauncher& links;
};

// The arguments live on the heap: the blocking job shares them with the task instead of copying
// coroutine locals into its closure.
struct RequestArgs {
  std::string action;
  std::optional<json> payload;
};

base::Task<CommandResult> account_request(std::shared_ptr<Shared> deps, std::shared_ptr<RequestArgs> args) {
  auto& actions = deps->account.actions();
  const std::string& action = args->action;
  if (action == "login" || action == "register" || action == "logout") ++actions.session_epoch();
  if (action == "__native-kvr") co_return base::fail(std::string(op::kUnsupportedAction));
  // A sign-out never overlaps a connect, a kernel stop or anything else the gate serialises.
  std::optional<base::Gate::Permit> permit;
  if (action == "logout") permit = co_await deps->connection_gate.gate.async_acquire();
  std::function<CommandResult()> job = [deps, args] {
    return deps->account.actions().run_account_request(args->action, args->payload);
  };
  co_return co_await base::run_blocking(deps->runtime, std::move(job), std::string(op::kRequestNotCompletedText));
}

// The front end calls this after a forced sign-out. The engine stop inside never overlaps a
// connect or anything else the gate serialises, and the wait for the gate happens on the runtime,
// never on the UI thread.
base::Task<CommandResult> account_forget(std::shared_ptr<Shared> deps) {
  auto permit = co_await deps->connection_gate.gate.async_acquire();
  std::function<CommandResult()> job = [deps]() -> CommandResult {
    TRY_STATUS(deps->account.forget_account());
    return json(nullptr);
  };
  co_return co_await base::run_blocking(deps->runtime, std::move(job), std::string(op::kRequestNotCompletedText));
}

base::Task<CommandResult> connection_policy_cached(std::shared_ptr<Shared> deps) {
  auto job = [deps] {
    return lines::load_connection_policy(deps->account.policy_slot(), deps->account.paths(),
                                         deps->account.policy_rules());
  };
  auto outcome = co_await deps->runtime.blocking(std::move(job));
  if (!outcome) co_return base::fail(std::string(lines::kPolicyRestoreFailedText));
  if (!*outcome) co_return std::unexpected(std::move(*outcome).error());
  if (!**outcome) co_return json(nullptr);
  co_return lines::policy_json(***outcome);
}

base::Task<CommandResult> account_gateway(std::shared_ptr<Shared> deps) {
  auto job = [deps] { return deps->account.current_api_origin(); };
  auto outcome = co_await deps->runtime.blocking(std::move(job));
  if (!outcome) co_return base::fail(std::string(op::kGatewayNotCompletedText));
  if (!*outcome) co_return std::unexpected(std::move(*outcome).error());
  co_return json(**outcome);
}

base::Task<CommandResult> account_open_policy(std::shared_ptr<Shared> deps, std::shared_ptr<const std::string> kind) {
  auto job = [deps, kind] {
    return op::open_policy_document(*kind, [&deps] { return deps->account.fetch_config(); });
  };
  auto outcome = co_await deps->runtime.blocking(std::move(job));
  if (!outcome) co_return base::fail(std::string(op::kDocumentNotOpenedText));
  if (!*outcome) co_return std::unexpected(std::move(*outcome).error());
  co_return json(nullptr);
}

base::Task<CommandResult> account_open_https(std::shared_ptr<Shared> deps, std::shared_ptr<const std::string> target) {
  auto opened = op::open_https_link(*target, deps->links);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  co_return json(nullptr);
}

}  // namespace

lines::PolicyRules program_policy_rules() {
  return lines::PolicyRules{std::string(op::kApplicationId), std::string(op::kDefaultApiOrigin),
                            [](std::string_view text) { return settings::validate_doh_url(text); }};
}

AccountSubsystem::AccountSubsystem(const platform::Paths& paths, op::Session& session, platform::SystemPrograms& programs,
                                   const op::UpstreamProxySource& upstream_proxy, AccountNeighbours& neighbours,
                                   AccountSubsystemOptions options)
    : paths_(paths),
      session_(session),
      upstream_proxy_(upstream_proxy),
      neighbours_(neighbours),
      options_(std::move(options)),
      shared_client_(options_.adjust_client) {
  routes_ = std::make_unique<op::RouteState>(options_.route_config, clock_);
  pipeline_ = std::make_unique<op::RequestPipeline>(session_, op::PipelineDeps{
      options_.route_config, &clock_, routes_.get(), op::resolve_account_action, &direct_,
      action_neighbours_});
  native_ = std::make_unique<op::NativeLines>(
      session_, op::NativeLinesDeps{options_.route_config, *pipeline_, native_state_, *routes_, upstream_proxy_,
                                    native_neighbours_});
  device_ = std::make_unique<op::DeviceIdentity>(op::DeviceDeps{&paths_, &programs, platform::process_env(), &random_,
                                                                &clock_, options_.route_config.application_id,
                                                                options_.device_program_time_limit});
  actions_ = std::make_unique<op::AccountActions>(
      session_, op::AccountActionDeps{*pipeline_, options_.route_config.default_origin, *device_, action_neighbours_,
                                      native_.get()});
}

base::Result<std::string> AccountSubsystem::NativeNeighbours::policy_doh_url() {
  const lines::Policy policy = TRY(lines::current_connection_policy(*account_.options_.policy_slot));
  return policy.doh_url;
}

base::Status AccountSubsystem::ActionNeighbours::refresh_policy(const json& config) {
  return lines::refresh_connection_policy(*account_.options_.policy_slot, account_.paths_, account_.options_.policy_rules,
                                          config);
}

void AccountSubsystem::forget_native_subscription() { native_->forget_native_subscription(); }

base::Result<std::filesystem::path> AccountSubsystem::account_dir() const {
  return op::account_store_dir(paths_.data_dir(), options_.route_config.application_id);
}

base::Result<op::AccountClient> AccountSubsystem::build_client() {
  return op::build_account_client(account_dir(), *routes_, upstream_proxy_, shared_client_, options_.adjust_client);
}

base::Result<std::string> AccountSubsystem::direct_api_origin() {
  const std::filesystem::path dir = TRY(account_dir());
  routes_->init(dir / op::kNetworkEntrancesCache);
  const std::shared_ptr<transport::HttpsClient> client = TRY(shared_client_.get());
  return routes_->resolve_api_origin(*client, std::nullopt);
}

base::Result<std::string> AccountSubsystem::current_api_origin() {
  const op::AccountClient client = TRY(build_client());
  return routes_->resolve_api_origin(*client.direct, std::nullopt);
}

base::Result<json> AccountSubsystem::fetch_config() {
  const op::AccountClient client = TRY(build_client());
  op::TokenSlot none;
  return pipeline_->send_account_request(client, none, "config", json::object());
}

base::Status AccountSubsystem::load_connection_policy() {
  TRY(lines::load_connection_policy(*options_.policy_slot, paths_, options_.policy_rules));
  return {};
}

base::Status AccountSubsystem::forget_account() {
  return actions_->forget_account();
}

void register_account_commands(Dispatcher& dispatcher, AccountCommandDeps deps) {
  CommandRegistry<Registrar::kAccount> commands(dispatcher);
  auto shared = std::make_shared<Shared>(Shared{deps.runtime, deps.connection_gate, deps.account, deps.links});

  commands.async<"account_request">([shared](auto call) {
    return account_request(shared, std::make_shared<RequestArgs>(RequestArgs{call.text("action"), call.optional_json("payload")}));
  });
  commands.async<"connection_policy_cached">([shared](auto) { return connection_policy_cached(shared); });
  commands.async<"account_gateway">([shared](auto) { return account_gateway(shared); });
  commands.async<"account_open_policy">(
      [shared](auto call) { return account_open_policy(shared, std::make_shared<const std::string>(call.text("kind"))); });
  commands.async<"account_open_https">(
      [shared](auto call) { return account_open_https(shared, std::make_shared<const std::string>(call.text("target"))); });
  commands.async<"account_forget">([shared](auto) { return account_forget(shared); });
}

}  // namespace app
