#include "operator/request_pipeline.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/base64.h"
#include "base/json.h"
#include "operator/constants.h"
#include "storage/private_store.h"
#include "operator/saved_login.h"

namespace op {

namespace {

using base::json::member;

bool is_true(const Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

// A JSON integer (not a float) as an unsigned 64-bit number; nullopt when negative or not one.
std::optional<std::uint64_t> non_negative_integer(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const auto v = value->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

bool one_of(std::string_view action, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), action) != names.end();
}

// Actions that ask the operator to prepare a direct hand-over.
constexpr std::array<std::string_view, 22> kDirectPrepareActions = {
    "me", "plans", "orders", "coupon", "invite", "payments", "order-check", "subscription",
    "order-detail", "order-create", "order-cancel", "invite-create", "order-checkout", "recharge-check",
    "invite-details", "recharge-config", "recharge-create", "recharge-detail", "recharge-cancel",
    "recharge-checkout", "commission-transfer", "subscription-content"};

std::string error_message_or_status(const AccountResponse& response) {
  if (auto body = base::json::parse(response.body)) {
    const Json* error = member(*body, "error");
    const Json* message = error != nullptr ? member(*error, "message") : nullptr;
    if (message != nullptr && message->is_string() && message->get<std::string>().size() <= kErrorMessageMaxBytes)
      return message->get<std::string>();
  }
  return "服务端返回错误 " + std::to_string(response.status);
}

std::chrono::milliseconds ms(std::chrono::seconds s) { return std::chrono::duration_cast<std::chrono::milliseconds>(s); }

}  // namespace

NativeSnapshotReset& no_native_snapshot() {
  struct None final : NativeSnapshotReset {
    void forget_native_subscription() override {}
  };
  static None none;
  return none;
}

bool is_single_line_token(std::string_view text) {
  return text.size() >= kTokenMinBytes && text.size() <= kTokenMaxBytes &&
         text.find_first_of("\r\n") == std::string_view::npos;
}

base::Result<std::string> action_query(std::string_view action, const Json& payload) {
  std::string query;
  if (one_of(action, {"me", "plans", "invite", "subscription", "invite-details"}) && is_true(member(payload, "fresh")))
    query += "?refresh=1";
  if (action == "device-revoke") {
    auto id = non_negative_integer(member(payload, "id"));
    if (!id || *id == 0) return base::fail("设备编号无效");
    query += "/" + std::to_string(*id) + "/revoke";
  }
  if (one_of(action, {"devices", "support-messages"})) {
    if (auto before = non_negative_integer(member(payload, "before"))) query += "?before=" + std::to_string(*before);
  }
  if (one_of(action, {"order-check", "order-detail", "recharge-check", "recharge-detail"})) {
    const Json* trade = member(payload, "trade_no");
    if (trade == nullptr || !trade->is_string()) return base::fail("订单编号无效");
    const std::string& text = trade->get_ref<const std::string&>();
    const bool valid = !text.empty() && text.size() <= 80 && std::all_of(text.begin(), text.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    if (!valid) return base::fail("订单编号无效");
    query += "?trade_no=" + text;
  }
  if (action == "invite-details") {
    std::uint64_t page = 1;
    if (auto current = non_negative_integer(member(payload, "current"))) page = std::clamp<std::uint64_t>(*current, 1, 10000);
    query += (query.find('?') == std::string::npos ? "?" : "&");
    query += "current=" + std::to_string(page);
  }
  return query;
}

RequestPipeline::RequestPipeline(Session& session, PipelineDeps deps) : session_(session), deps_(std::move(deps)) {}

std::optional<RequestPipeline::DirectDescriptor> RequestPipeline::cached_direct_descriptor() {
  std::lock_guard lock(direct_cache_mutex_);
  return direct_cache_;
}

void RequestPipeline::exchange_entrance_key(const transport::HttpsClient& direct, const std::string& origin,
                                            const std::string& token) {
  // Every failure here ends the exchange quietly: the action goes on without the key.
  auto keys = generate_envelope_keypair(kSuiteEntranceKey);
  if (!keys) return;
  transport::HttpRequest request;
  request.method = "POST";
  request.url = origin + std::string(kNetworkKeyPath);
  request.headers = {{"Authorization", "Bearer " + token}, {"X-Qentra-Platform", std::string(kPlatformValue)}};
  request.body = base::json::dump(Json{{"encryption_key", keys->public_key_text()}});
  request.timeout = deps_.config.limits.entrance_key;
  auto response = direct.send(request, kEntranceKeyBodyCapBytes);
  if (!response || response->status < 200 || response->status > 299) return;
  auto answer = base::json::parse(response->body);
  if (!answer) return;
  auto opened = open_envelope(*keys, *answer);
  if (!opened) return;
  const Json* app = member(*opened, "application_id");
  if (app == nullptr || !app->is_string() || app->get<std::string>() != deps_.config.application_id) return;
  const Json* key = member(*opened, "decryption_key");
  if (key == nullptr || !key->is_string()) return;
  auto decoded = base::base64_decode(key->get<std::string>());
  if (!decoded || decoded->size() != base::crypto::kAes256KeyBytes) return;
  base::crypto::secure_wipe(*decoded);
  const std::string key_text = key->get<std::string>();
  deps_.routes->store_decryption_key(key_text);
  if (auto cache = deps_.routes->cache_path())
    (void)storage::write_private_cache(cache->parent_path() / kEntranceDecryptionCache, key_text);
}

base::Result<Json> RequestPipeline::open_protected(std::string_view action, const AccountResponse& response,
                                                   const EnvelopeKeyPair* keys, const AccountClient& client,
                                                   const TokenSlot& slot) {
  auto body = base::json::parse(response.body);
  if (!body) return base::fail("订阅加密响应无效");
  if (keys == nullptr) return base::fail(std::string(kEnvelopeDecryptFailed));
  Json opened = TRY(open_envelope(*keys, *body));
  if (action == "__native-kvr") return opened;
  if (const Json* direct = member(opened, "direct")) {
    auto answer = deps_.direct->send_direct_request(*client.direct, *direct, action);
    if (!answer) return answer;
    const Json* max_age = member(opened, "max_age");
    if (max_age != nullptr && max_age->is_number_integer() && slot) {
      const bool positive = max_age->is_number_unsigned() ? max_age->get<std::uint64_t>() >= 1
                                                          : max_age->get<std::int64_t>() >= 1;
      if (positive) {
        const std::uint64_t seconds = std::min<std::uint64_t>(
            max_age->is_number_unsigned() ? max_age->get<std::uint64_t>()
                                          : static_cast<std::uint64_t>(max_age->get<std::int64_t>()),
            static_cast<std::uint64_t>(kDirectDescriptorMaxLifetime.count()));
        std::lock_guard lock(direct_cache_mutex_);
        direct_cache_ = DirectDescriptor{deps_.config.default_origin, *slot,
                                         deps_.clock->monotonic_now() + std::chrono::seconds(seconds), *direct};
      }
    }
    return answer;
  }
  const Json* text = member(opened, "text");
  if (text == nullptr || !text->is_string() || text->get_ref<const std::string&>().size() > kSubscriptionTextMaxBytes)
    return base::fail("订阅内容无效或过大");
  return opened;
}

base::Result<Json> RequestPipeline::send_account_request(const AccountClient& client, TokenSlot& slot,
                                                         std::string_view action, Json payload) {
  auto row = deps_.actions ? deps_.actions(action) : std::nullopt;
  if (!row) return base::fail(std::string(kUnsupportedAction));
  if (action == "logout" && !slot) return Json(true);
  if (row->needs_session && !slot) return base::fail(std::string(kSessionExpired));
  const transport::HttpsClient& direct = *client.direct;

  if (action == "subscription-content") {
    std::optional<DirectDescriptor> cached;
    {
      std::lock_guard lock(direct_cache_mutex_);
      if (direct_cache_) {
        if (direct_cache_->origin == deps_.config.default_origin && slot && direct_cache_->token == *slot &&
            direct_cache_->expires_at > deps_.clock->monotonic_now())
          cached = direct_cache_;
        else
          direct_cache_.reset();
      }
    }
    if (cached) {
      auto answer = deps_.direct->send_direct_request(direct, cached->direct, action);
      if (answer) return answer;
      std::lock_guard lock(direct_cache_mutex_);
      direct_cache_.reset();
    }
  }

  const std::string origin = deps_.routes->resolve_api_origin(direct, std::nullopt);
  if (slot && !deps_.routes->has_decryption_key()) exchange_entrance_key(direct, origin, *slot);

  const std::string query = TRY(action_query(action, payload));
  const bool is_get = row->method == AccountAction::Method::kGet;
  transport::HttpRequest request;
  request.method = is_get ? "GET" : "POST";
  request.url = origin + std::string(kClientApiPrefix) + row->path + query;

  const transport::HttpsClient* chosen = &direct;
  if (!is_get && client.proxied) {
    transport::HttpRequest probe;
    probe.url = origin + std::string(kConfigPath);
    probe.timeout = deps_.config.limits.direct_route_probe;
    auto answered = direct.send(probe, kAccountBodyCapBytes);
    const bool direct_works = answered || answered.error().kind != transport::HttpFailureKind::kBeforeStatus;
    if (!direct_works) chosen = client.proxied.get();
  }

  request.headers.emplace_back("X-Qentra-Platform", std::string(kPlatformValue));
  if (row->needs_session) {
    if (std::find(kDirectPrepareActions.begin(), kDirectPrepareActions.end(), action) != kDirectPrepareActions.end())
      request.headers.emplace_back("X-Qentra-Direct", "prepare");
    request.headers.emplace_back("Authorization", "Bearer " + *slot);
  }
  if (action == "invite") request.timeout = ms(kInviteTimeout);
  if (action == "__native-kvr") request.timeout = deps_.config.limits.native_kvr;

  std::optional<EnvelopeKeyPair> keys;
  if (action == "subscription-content" || action == "__native-kvr") {
    keys = TRY(generate_envelope_keypair(kSuiteSubscription));
    Json body = action == "subscription-content"
                    ? Json{{"format", "mihomo"}, {"delivery", "direct"}, {"encryption_key", keys->public_key_text()}}
                    : Json{{"encryption_key", keys->public_key_text()}};
    request.body = base::json::dump(body);
  } else if (!is_get) {
    request.body = base::json::dump(payload);
  }
  const std::size_t cap = action == "subscription-content" ? kSubscriptionBodyCapBytes : kAccountBodyCapBytes;
  const bool replayable = is_get || action == "subscription-content";

  auto result = send_with_fallback(*chosen, request, replayable, cap, client.proxied.get());

  if (!result || (result->status >= 500 && result->status <= 599)) {
    deps_.routes->mark_origin_failed(origin);
    const std::string next = deps_.routes->resolve_api_origin(direct, origin);
    if (next != origin && replayable) {
      transport::HttpRequest again = request;
      again.timeout.reset();
      again.url = next + request.url.substr(origin.size());
      result = send_with_fallback(direct, again, false, cap, nullptr);
    }
  }

  if (action == "logout") {
    slot.reset();
    return Json(true);
  }
  if (!result) return std::unexpected(result.error());
  const AccountResponse& response = *result;
  const bool success = response.status >= 200 && response.status <= 299;

  if (response.status == 401 && row->needs_session) {
    slot.reset();
    return base::fail(std::string(response.session_revoked ? kDeviceOffline : kSessionExpired));
  }
  if (response.status == 409 && action != "__native-kvr") {
    if (auto body = base::json::parse(response.body); body && body->is_object()) {
      if (const Json* direct_member = member(*body, "direct"))
        return deps_.direct->send_direct_request(direct, *direct_member, action);
    }
  }
  if (success && (action == "subscription-content" || action == "__native-kvr"))
    return open_protected(action, response, keys ? &*keys : nullptr, client, slot);
  if (success) {
    auto body = base::json::parse(response.body);
    if (!body) return base::fail("服务端响应格式不兼容");
    const Json* data = member(*body, "data");
    if (data == nullptr) return base::fail("服务端响应缺少数据");
    if (action == "login" || action == "register") {
      const Json* token = member(*data, "access_token");
      if (token == nullptr || !token->is_string() || !is_single_line_token(token->get_ref<const std::string&>()))
        return base::fail("服务端未返回有效会话");
      slot = token->get<std::string>();
      return Json{{"authenticated", true}};
    }
    return *data;
  }
  if (action == "__native-kvr") return base::fail("KVR 原生订阅暂不可用，请稍后重试");
  return base::fail(error_message_or_status(response));
}

base::Result<Json> RequestPipeline::sign_out(const AccountClient& client, TokenSlot& slot, bool remember,
                                             const std::filesystem::path& account_dir) {
  const std::string& origin = deps_.config.default_origin;
  auto saved = read_saved_login(account_dir, origin);
  if (saved && *saved && !slot && (*saved)->auto_login && (*saved)->token) slot = (*saved)->token;
  base::Status written;
  if (saved && remember) {
    if (!*saved) {
      auto answer = send_account_request(client, slot, "logout", Json::object());
      slot.reset();
      return answer;
    }
    SavedLogin kept = **saved;
    kept.token.reset();
    kept.auto_login = false;
    written = write_saved_login(account_dir, origin, kept);
  } else {
    written = clear_saved_login(account_dir);
  }
  (void)send_account_request(client, slot, "logout", Json::object());
  slot.reset();
  if (!written) {
    // Whatever happens, no token may outlive a sign-out on disk.
    (void)clear_saved_login(account_dir);
    return std::unexpected(written.error());
  }
  return Json(true);
}

base::Result<Json> RequestPipeline::request_with_login(const AccountClient& client, TokenSlot& slot,
                                                       std::string_view action, Json payload,
                                                       const std::filesystem::path& account_dir) {
  const std::string& origin = deps_.config.default_origin;
  bool remember = true;
  if (payload.is_object()) {
    if (const Json* value = member(payload, "remember"); value != nullptr && value->is_boolean())
      remember = value->get<bool>();
    payload.erase("remember");
  }
  if (action == "logout") return sign_out(client, slot, remember, account_dir);

  auto row = deps_.actions ? deps_.actions(action) : std::nullopt;
  if (!row) return base::fail(std::string(kUnsupportedAction));
  if (row->needs_session && !slot) {
    auto saved = TRY(read_saved_login(account_dir, origin));
    if (saved && saved->auto_login) slot = saved->token;
  }

  auto result = send_account_request(client, slot, action, payload);
  if (!result) {
    const std::string& text = result.error().text;
    if (text.find("设备已强制下线") != std::string::npos || text.find("设备登录已撤销") != std::string::npos) {
      session_.revoked().exchange(true);
      deps_.native.forget_native_subscription();
      TRY_STATUS(clear_saved_login(account_dir));
      slot.reset();
      return result;
    }
    if (row->needs_session && text.find("登录已过期") != std::string::npos) {
      auto saved = TRY(read_saved_login(account_dir, origin));
      if (!saved || !saved->auto_login) return result;
      TRY(send_account_request(client, slot, "login",
                               Json{{"email", saved->email}, {"password", saved->password}}));
      TRY_STATUS(write_saved_login(account_dir, origin, SavedLogin(saved->email, saved->password, slot, true)));
      return send_account_request(client, slot, action, payload);
    }
    return result;
  }

  if (action == "login" || action == "register") {
    if (remember) {
      const Json* email = member(payload, "email");
      if (email == nullptr || !email->is_string()) return base::fail("缺少邮箱");
      const Json* password = member(payload, "password");
      if (password == nullptr || !password->is_string()) return base::fail("缺少密码");
      auto written = write_saved_login(account_dir, origin,
                                       SavedLogin(email->get<std::string>(), password->get<std::string>(), slot, true));
      if (!written) return Json{{"authenticated", true}, {"warning", written.error().text}};
      return result;
    }
    TRY_STATUS(clear_saved_login(account_dir));
    return result;
  }
  if (action == "forgot") {
    deps_.native.forget_native_subscription();
    TRY_STATUS(clear_saved_login(account_dir));
  }
  return result;
}

bool RequestPipeline::device_statistics_enabled(const AccountClient& client) {
  TokenSlot own;
  auto answer = send_account_request(client, own, "device-statistics", Json::object());
  return answer && answer->is_object() && is_true(member(*answer, "enabled"));
}

}  // namespace op
