#pragma once
// The account actions the front end sends through `account_request`: the action table (path,
// method, whether a session is needed, how the account lock is taken) and the body that runs one
// action around the request pipeline, with the steps particular actions take before and after
// their request (sign-out, the policy refresh after `config`, the device report, the heartbeat
// after sign-in, a device signed out by the operator).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "operator/device.h"
#include "operator/native_connection.h"
#include "operator/request_pipeline.h"
#include "operator/saved_login.h"

namespace op {

// How an action meets the account lock: public actions never take it, quick ones take it only
// to copy the token, locked ones hold it for the whole request.
enum class ActionRun { kPublic, kQuick, kLocked, kRefused };

struct AccountActionRow {
  AccountAction action;
  ActionRun run = ActionRun::kLocked;
};

inline constexpr std::string_view kStopBeforeLogoutText = "退出登录前停止加速失败，请重试：";
inline constexpr std::string_view kRequestNotCompletedText = "账号请求未完成";

// The table row of `name` (compared byte for byte), or nullopt.
std::optional<AccountActionRow> account_action_row(std::string_view name);
// The pipeline's view of the table.
std::optional<AccountAction> resolve_account_action(std::string_view name);

// What the actions reach beside the request pipeline: the account's client and store, and the
// neighbours of sign-out and of the `config` answer.
class AccountActionNeighbours : public NativeSnapshotReset {
 public:
  virtual base::Result<AccountClient> build_client() = 0;
  virtual base::Result<std::filesystem::path> account_dir() = 0;
  virtual void clear_current_line() = 0;
  // Blocking; runs while the caller holds the connection gate.
  virtual base::Status stop_engine() = 0;
  virtual base::Status refresh_policy(const Json& config) = 0;

 protected:
  ~AccountActionNeighbours() = default;
};

struct AccountActionDeps {
  RequestPipeline& pipeline;
  std::string default_origin;  // the associated data of the saved login
  DeviceIdentity& device;
  AccountActionNeighbours& neighbours;
  // The native lines beside the subscription content; none: the content goes without them.
  NativeLines* native = nullptr;
};

// The answer of `saved-login`: whether this device keeps a saved login and its e-mail. The saved
// password never leaves the backend; a session action signs in with it (restoring the saved token,
// or signing in again with the saved password when that token has expired).
Json saved_login_answer(const std::optional<SavedLogin>& saved);

class AccountActions {
 public:
  // `session` is the process's sign-in; it must outlive the actions.
  AccountActions(Session& session, AccountActionDeps deps);
  // Waits for the heartbeat threads still running.
  ~AccountActions();
  AccountActions(const AccountActions&) = delete;
  AccountActions& operator=(const AccountActions&) = delete;

  // The blocking body of `account_request`.
  base::Result<Json> run_account_request(std::string_view action, std::optional<Json> payload);

  // Counts sign-ins and sign-outs; the command increments it before `login`, `register`, `logout`.
  std::atomic<std::uint64_t>& session_epoch() { return session_epoch_; }

  // After a forced sign-out: requests needing a session fail from now on, the engine stops, the
  // native line subscription and the saved login are forgotten. The first error text is returned.
  // Blocking; the caller holds the connection gate.
  base::Status forget_account();

  // One full report with a copy of the token, outside the account lock; failures end it silently.
  void send_device_heartbeat(TokenSlot token);

 private:
  base::Result<Json> run_public(std::string_view action, Json payload);
  base::Result<Json> run_quick(std::string_view action, const AccountAction& row, Json payload);
  base::Result<Json> run_locked(std::string_view action, const AccountAction& row, Json payload);
  base::Result<Json> heartbeat_request(const AccountClient& client, TokenSlot& slot, const std::filesystem::path& dir);
  void start_heartbeat(TokenSlot token);

  Session& session_;
  AccountActionDeps deps_;
  std::atomic<std::uint64_t> session_epoch_{0};
  std::atomic<bool> heartbeat_started_{false};
  std::mutex threads_lock_;
  std::vector<std::thread> threads_;
};

}  // namespace op
