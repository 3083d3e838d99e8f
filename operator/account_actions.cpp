#include "operator/account_actions.h"

#include <map>

#include "operator/saved_login.h"

namespace op {

namespace {

using M = AccountAction::Method;
constexpr ActionRun P = ActionRun::kPublic;
constexpr ActionRun Q = ActionRun::kQuick;
constexpr ActionRun L = ActionRun::kLocked;

const std::map<std::string, AccountActionRow, std::less<>>& action_table() {
  static const std::map<std::string, AccountActionRow, std::less<>> table = {
      {"me", {{"/me", M::kGet, true}, Q}},
      {"session", {{"/session", M::kGet, true}, L}},
      {"login", {{"/passport/login", M::kPost, false}, L}},
      {"register", {{"/passport/register", M::kPost, false}, L}},
      {"forgot", {{"/passport/forgot", M::kPost, false}, L}},
      {"email-code", {{"/passport/email-code", M::kPost, false}, L}},
      {"guest", {{"/guest", M::kGet, false}, P}},
      {"logout", {{"/logout", M::kPost, true}, L}},
      {"config", {{"/config", M::kGet, false}, P}},
      {"profile", {{"/profile", M::kGet, true}, Q}},
      {"profile-save", {{"/profile", M::kPost, true}, Q}},
      {"devices", {{"/devices", M::kGet, true}, Q}},
      {"device-revoke", {{"/devices", M::kPost, true}, L}},
      {"device-heartbeat", {{"/devices/heartbeat", M::kPost, true}, L}},
      {"device-statistics", {{"/device-statistics", M::kGet, false}, L}},
      {"update-receipt", {{"/updates/receipt", M::kPost, true}, L}},
      {"subscription", {{"/subscription", M::kGet, true}, Q}},
      {"subscription-content", {{"/subscription/refresh", M::kPost, true}, L}},
      {"__native-kvr", {{"/subscription/native-kvr", M::kPost, true}, ActionRun::kRefused}},
      {"support-messages", {{"/support/messages", M::kGet, true}, Q}},
      {"support-ticket", {{"/support/ticket", M::kPost, true}, Q}},
      {"support-read", {{"/support/read", M::kGet, true}, Q}},
      {"support-mark-read", {{"/support/read", M::kPost, true}, Q}},
      {"support-policy", {{"/support/policy", M::kGet, true}, Q}},
      {"notifications", {{"/notifications", M::kGet, true}, Q}},
      {"notification-read", {{"/notifications/read", M::kPost, true}, Q}},
      {"advertisements", {{"/advertisements", M::kGet, false}, P}},
      {"plans", {{"/commerce/plans", M::kGet, true}, Q}},
      {"orders", {{"/commerce/orders", M::kGet, true}, Q}},
      {"payments", {{"/commerce/payments", M::kGet, true}, Q}},
      {"coupon", {{"/commerce/coupon", M::kPost, true}, L}},
      {"invite", {{"/commerce/invite", M::kGet, true}, Q}},
      {"invite-create", {{"/commerce/invite-create", M::kPost, true}, L}},
      {"invite-details", {{"/commerce/invite-details", M::kGet, true}, Q}},
      {"commission-transfer", {{"/commerce/commission-transfer", M::kPost, true}, L}},
      {"order-create", {{"/commerce/order-create", M::kPost, true}, L}},
      {"order-check", {{"/commerce/order-check", M::kGet, true}, Q}},
      {"order-detail", {{"/commerce/order-detail", M::kGet, true}, Q}},
      {"order-cancel", {{"/commerce/order-cancel", M::kPost, true}, L}},
      {"order-checkout", {{"/commerce/order-checkout", M::kPost, true}, L}},
      {"recharge-config", {{"/commerce/recharge-config", M::kGet, true}, Q}},
      {"recharge-create", {{"/commerce/recharge-create", M::kPost, true}, L}},
      {"recharge-detail", {{"/commerce/recharge-detail", M::kGet, true}, Q}},
      {"recharge-check", {{"/commerce/recharge-check", M::kGet, true}, Q}},
      {"recharge-cancel", {{"/commerce/recharge-cancel", M::kPost, true}, L}},
      {"recharge-checkout", {{"/commerce/recharge-checkout", M::kPost, true}, L}},
  };
  return table;
}

base::Result<Json> unsupported() { return base::fail(std::string(kUnsupportedAction)); }
base::Result<Json> device_offline() { return base::fail(std::string(kDeviceOffline)); }

}  // namespace

std::optional<AccountActionRow> account_action_row(std::string_view name) {
  const auto& table = action_table();
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::optional<AccountAction> resolve_account_action(std::string_view name) {
  auto row = account_action_row(name);
  if (!row) return std::nullopt;
  return row->action;
}

Json saved_login_answer(const std::optional<SavedLogin>& saved) {
  if (!saved) return Json{{"remember", false}, {"email", ""}};
  return Json{{"remember", true}, {"email", saved->email}};
}

AccountActions::AccountActions(Session& session, AccountActionDeps deps) : session_(session), deps_(std::move(deps)) {}

AccountActions::~AccountActions() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_lock_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

base::Result<Json> AccountActions::run_account_request(std::string_view action, std::optional<Json> payload) {
  if (action == "saved-login") {
    const auto dir = TRY(deps_.neighbours.account_dir());
    return saved_login_answer(TRY(read_saved_login(dir, deps_.default_origin)));
  }
  Json body = payload && !payload->is_null() ? std::move(*payload) : Json::object();

  const bool sign_in = action == "login" || action == "register";
  if (action == "logout") {
    deps_.neighbours.clear_current_line();
    if (auto stopped = deps_.neighbours.stop_engine(); !stopped)
      return base::fail(std::string(kStopBeforeLogoutText) + stopped.error().text);
    deps_.neighbours.forget_native_subscription();
  } else if (sign_in) {
    deps_.neighbours.forget_native_subscription();
  }

  auto row = account_action_row(action);
  if (!row || row->run == ActionRun::kRefused) return unsupported();
  if (!sign_in && session_.is_revoked() && row->action.needs_session) return device_offline();

  switch (row->run) {
    case ActionRun::kPublic: return run_public(action, std::move(body));
    case ActionRun::kQuick: return run_quick(action, row->action, std::move(body));
    default: return run_locked(action, row->action, std::move(body));
  }
}

base::Status AccountActions::forget_account() {
  session_.revoked() = true;
  TRY_STATUS(deps_.neighbours.stop_engine());
  deps_.neighbours.forget_native_subscription();
  const auto dir = TRY(deps_.neighbours.account_dir());
  return clear_saved_login(dir);
}

base::Result<Json> AccountActions::run_public(std::string_view action, Json payload) {
  const AccountClient client = TRY(deps_.neighbours.build_client());
  TokenSlot own;
  Json answer = TRY(deps_.pipeline.send_account_request(client, own, action, std::move(payload)));
  if (action == "config") TRY_STATUS(deps_.neighbours.refresh_policy(answer));
  return answer;
}

base::Result<Json> AccountActions::run_quick(std::string_view action, const AccountAction& row, Json payload) {
  TokenSlot copy;
  copy = session_.hold().token();
  if (!copy) return run_locked(action, row, std::move(payload));
  const AccountClient client = TRY(deps_.neighbours.build_client());
  auto answer = deps_.pipeline.send_account_request(client, copy, action, payload);
  // The operator refused the token: the locked path may restore or renew the session.
  if (!copy) return run_locked(action, row, std::move(payload));
  if (session_.is_revoked()) return device_offline();
  if (answer && action == "me" && !heartbeat_started_.exchange(true)) start_heartbeat(copy);
  return answer;
}

base::Result<Json> AccountActions::heartbeat_request(const AccountClient& client, TokenSlot& slot,
                                                     const std::filesystem::path& dir) {
  Json descriptor = TRY(deps_.device.device_descriptor());
  const bool full = deps_.device.full_report_due();
  Json report = full ? descriptor : DeviceIdentity::compact_report(descriptor);
  auto answer = deps_.pipeline.request_with_login(client, slot, "device-heartbeat", report, dir);
  if (!answer && !full && answer.error().text.find(kFullReportRequestedText) != std::string::npos) {
    descriptor = TRY(deps_.device.device_descriptor());
    const auto again_dir = TRY(deps_.neighbours.account_dir());
    answer = deps_.pipeline.request_with_login(client, slot, "device-heartbeat", descriptor, again_dir);
    if (answer) deps_.device.note_full_report();
  }
  if (answer) deps_.device.note_report_accepted();
  return answer;
}

base::Result<Json> AccountActions::run_locked(std::string_view action, const AccountAction& row, Json payload) {
  const bool heartbeat = action == "device-heartbeat";
  if (heartbeat) {
    const AccountClient client = TRY(deps_.neighbours.build_client());
    if (!deps_.pipeline.device_statistics_enabled(client)) return Json{{"ok", true}, {"statistics_enabled", false}};
  }
  // The subscription content's native request runs beside the main request and is merged after
  // the account lock is released.
  std::optional<AccountClient> content_client;
  std::optional<NativeSideRequest> native;
  TokenSlot token_after;
  bool merge = false;
  auto outcome = [&]() -> base::Result<Json> {
    auto hold = session_.hold();
    TokenSlot& slot = hold.token();
    const AccountClient client = TRY(deps_.neighbours.build_client());
    if (action == "subscription-content" && deps_.native) {
      content_client = client;
      native.emplace(deps_.pipeline, client, slot);
    }
    const auto dir = TRY(deps_.neighbours.account_dir());
    auto answer = heartbeat ? heartbeat_request(client, slot, dir)
                            : deps_.pipeline.request_with_login(client, slot, action, std::move(payload), dir);

    const bool sign_in = action == "login" || action == "register";
    if (sign_in && answer) session_.revoked() = false;
    if (session_.is_revoked() && row.needs_session) {
      slot.reset();
      deps_.neighbours.forget_native_subscription();
      const auto store = TRY(deps_.neighbours.account_dir());
      TRY_STATUS(clear_saved_login(store));
      return device_offline();
    }
    if (answer && (sign_in || action == "me")) {
      const bool was_started = heartbeat_started_.exchange(true);
      if (!was_started || sign_in) start_heartbeat(slot);
    }
    merge = native.has_value();
    token_after = slot;
    return answer;
  }();
  if (!merge) return outcome;
  return deps_.native->finish_subscription_content(*content_client, *native, std::move(token_after), std::move(outcome));
}

void AccountActions::start_heartbeat(TokenSlot token) {
  std::lock_guard lock(threads_lock_);
  threads_.emplace_back([this, token = std::move(token)]() mutable { send_device_heartbeat(std::move(token)); });
}

void AccountActions::send_device_heartbeat(TokenSlot token) {
  auto client = deps_.neighbours.build_client();
  if (!client) return;
  if (!deps_.pipeline.device_statistics_enabled(*client)) return;
  auto descriptor = deps_.device.device_descriptor();
  if (!descriptor) return;
  if (deps_.pipeline.send_account_request(*client, token, "device-heartbeat", *descriptor))
    deps_.device.note_full_report();
}

}  // namespace op
