#pragma once
// One client backend for account tests: its own policy slot, account state, account subsystem and
// dispatcher over a data directory, its operator client trusting `trust_file` besides the system's
// authorities.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "app/commands_account.h"
#include "operator/constants.h"
#include "operator/entrance_fixtures.h"
#include "platform/fakes/system_programs_fake.h"
#include "platform/shell/headless_shell.h"
#include "settings/advanced_settings.h"

namespace app::testing {

struct AccountClient {
  AccountClient(const platform::Paths& paths, const std::string& origin, const std::filesystem::path& trust_file,
                std::chrono::milliseconds device_program_limit, std::chrono::milliseconds answer_limit)
      : command_limit(answer_limit),
        account(paths, session, programs, no_upstream_proxy, sign_out,
                AccountSubsystemOptions{
                    op::testing::local_route_config(origin),
                    lines::PolicyRules{std::string(op::kApplicationId), origin,
                                       [](std::string_view t) { return settings::validate_doh_url(t); }},
                    &slot, [trust_file](transport::HttpsClientSettings& s) { s.test_trust_file = trust_file; },
                    device_program_limit}) {
    register_account_commands(dispatcher, AccountCommandDeps{runtime, gate, account, links});
  }

  CommandResult call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    std::promise<CommandResult> settled;
    auto fut = settled.get_future();
    Invocation inv{name, std::move(args), "main", [&settled](CommandResult r) { settled.set_value(std::move(r)); }};
    if (!dispatcher.dispatch_command(std::move(inv))) return base::fail(not_found_text(name));
    if (fut.wait_for(command_limit) != std::future_status::ready) return base::fail("timed out");
    return fut.get();
  }

  CommandResult account_request(const std::string& action, nlohmann::json payload = nlohmann::json::object()) {
    return call("account_request", nlohmann::json{{"action", action}, {"payload", std::move(payload)}});
  }

  std::chrono::milliseconds command_limit;
  // The neighbours of sign-out: no line or engine here, only counts.
  std::atomic<int> lines_cleared{0};
  std::atomic<int> engine_stops{0};
  struct SignOutCounts final : AccountNeighbours {
    explicit SignOutCounts(AccountClient& client) : client_(client) {}
    void clear_current_line() override { ++client_.lines_cleared; }
    base::Status stop_engine() override {
      ++client_.engine_stops;
      return {};
    }
    AccountClient& client_;
  } sign_out{*this};
  op::NoUpstreamProxy no_upstream_proxy;
  lines::PolicySlot slot;
  op::Session session;
  ConnectionGate gate;
  platform::FakeSystemPrograms programs;
  platform::FakeLinkLauncher links;
  platform::shell::HeadlessShell shell;
  base::Runtime runtime{base::Runtime::Options{.workers = 2, .blocking_threads = 2}};
  Dispatcher dispatcher{shell, runtime};
  AccountSubsystem account;
};

}  // namespace app::testing
