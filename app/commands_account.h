#pragma once
// The account commands (`account_request`, `account_gateway`, `account_forget`,
// `account_open_policy`, `account_open_https`) and `connection_policy_cached`, wired into the
// dispatcher, and the account subsystem as the program builds it.
#include <functional>
#include <memory>
#include <string>

#include "app/dispatcher.h"
#include "app/state_objects.h"
#include "base/clock.h"
#include "base/random.h"
#include "base/runtime.h"
#include "lines/connection_policy.h"
#include "operator/account_actions.h"
#include "operator/device.h"
#include "operator/direct_provider.h"
#include "operator/native_connection.h"
#include "operator/request_pipeline.h"
#include "platform/paths.h"
#include "platform/system_programs.h"

namespace app {

// The build's policy rules: application id, default origin, the advanced settings' DoH check.
lines::PolicyRules program_policy_rules();

// What the account subsystem needs of its neighbours; a neighbour that is not built yet is passed
// as its named stand-in.
class AccountNeighbours {
 public:
  // Empties the current-line slot before a sign-out.
  virtual void clear_current_line() = 0;
  // Stops the engine and gives the network back. Blocking; the caller holds ConnectionGate.
  virtual base::Status stop_engine() = 0;

 protected:
  ~AccountNeighbours() = default;
};

struct AccountSubsystemOptions {
  op::RouteConfig route_config = op::build_route_config();
  lines::PolicyRules policy_rules = program_policy_rules();
  lines::PolicySlot* policy_slot = &lines::process_policy_slot();
  // Lets a test trust its own certificate authority; the program passes none.
  std::function<void(transport::HttpsClientSettings&)> adjust_client;
  std::chrono::milliseconds device_program_time_limit = op::kDeviceProgramTimeLimit;
};

// The route state, the pipeline, the device identity and the action body of one process.
class AccountSubsystem {
 public:
  // `upstream_proxy` is the maintenance preferences' upstream proxy (`op::NoUpstreamProxy` where a
  // test wants none); it must outlive the subsystem.
  AccountSubsystem(const platform::Paths& paths, op::Session& session, platform::SystemPrograms& programs,
                   const op::UpstreamProxySource& upstream_proxy, AccountNeighbours& neighbours,
                   AccountSubsystemOptions options = {});

  op::AccountActions& actions() { return *actions_; }
  op::RequestPipeline& pipeline() { return *pipeline_; }
  const lines::PolicyRules& policy_rules() const { return options_.policy_rules; }
  lines::PolicySlot& policy_slot() { return *options_.policy_slot; }
  const platform::Paths& paths() const { return paths_; }

  base::Result<std::filesystem::path> account_dir() const;
  base::Result<op::AccountClient> build_client();
  // The API origin in use (the body of `account_gateway`).
  base::Result<std::string> current_api_origin();
  // The API origin resolved with the shared direct client alone, whatever the upstream proxy
  // preference says (the operator-proxy synchronisation reads it before it may load them).
  base::Result<std::string> direct_api_origin();
  // Lets a test trust its own certificate authority; empty in the program unless the local run
  // names the stand-in's authority.
  const std::function<void(transport::HttpsClientSettings&)>& adjust_client() const { return options_.adjust_client; }
  // The operator's configuration, without a session.
  base::Result<nlohmann::json> fetch_config();
  // The startup load of the cached policy.
  base::Status load_connection_policy();
  // After a forced sign-out: the device counts as signed out, the engine stops, the native line
  // subscription and the saved login are forgotten. Blocking; the caller holds ConnectionGate.
  base::Status forget_account();

  // The native lines of the signed-in session: resolving a line for a connection or a latency
  // test, the still-authorised test and the session fingerprint of latency batches.
  op::NativeLines& native() { return *native_; }
  std::uint64_t session_epoch() { return actions_->session_epoch().load(); }
  // The start-up loader; `epoch` as read when its thread started.
  void load_native_connection_cache(std::uint64_t epoch) { native_->load_native_connection_cache(epoch); }

 private:
  // The native lines' view of this subsystem and of the connection policy it holds.
  class NativeNeighbours final : public op::NativeLinesNeighbours {
   public:
    explicit NativeNeighbours(AccountSubsystem& account) : account_(account) {}
    base::Result<op::AccountClient> build_client() override { return account_.build_client(); }
    base::Result<std::filesystem::path> account_dir() override { return account_.account_dir(); }
    base::Result<std::string> policy_doh_url() override;
    std::uint64_t session_epoch() override { return account_.session_epoch(); }

   private:
    AccountSubsystem& account_;
  };

  // The actions' view of this subsystem, its neighbours and the connection policy it holds.
  class ActionNeighbours final : public op::AccountActionNeighbours {
   public:
    explicit ActionNeighbours(AccountSubsystem& account) : account_(account) {}
    base::Result<op::AccountClient> build_client() override { return account_.build_client(); }
    base::Result<std::filesystem::path> account_dir() override { return account_.account_dir(); }
    void clear_current_line() override { account_.neighbours_.clear_current_line(); }
    base::Status stop_engine() override { return account_.neighbours_.stop_engine(); }
    void forget_native_subscription() override { account_.forget_native_subscription(); }
    base::Status refresh_policy(const nlohmann::json& config) override;

   private:
    AccountSubsystem& account_;
  };

  const platform::Paths& paths_;
  op::Session& session_;
  const op::UpstreamProxySource& upstream_proxy_;
  AccountNeighbours& neighbours_;
  AccountSubsystemOptions options_;
  base::SystemClock clock_;
  base::SystemRandom random_;
  op::SharedAccountClient shared_client_;
  std::unique_ptr<op::RouteState> routes_;
  op::DirectProviderClient direct_{clock_};
  std::unique_ptr<op::RequestPipeline> pipeline_;
  op::NativeSubscriptionState native_state_{clock_};
  NativeNeighbours native_neighbours_{*this};
  ActionNeighbours action_neighbours_{*this};
  std::unique_ptr<op::NativeLines> native_;
  std::unique_ptr<op::DeviceIdentity> device_;
  std::unique_ptr<op::AccountActions> actions_;

  void forget_native_subscription();
};

// `account_forget` and a sign-out take `connection_gate` before they stop the engine.
struct AccountCommandDeps {
  base::Runtime& runtime;
  ConnectionGate& connection_gate;
  AccountSubsystem& account;
  platform::LinkLauncher& links;
};

void register_account_commands(Dispatcher& dispatcher, AccountCommandDeps deps);

}  // namespace app
