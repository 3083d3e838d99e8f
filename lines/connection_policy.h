#pragma once
// The operator's connection policy: which entrances (system proxy, TUN) a user may open, the
// routing mode a connection starts in, the rule source and the operator's DNS-over-HTTPS server.
//
// It arrives inside every answer of the `config` account action, is checked here, written to the
// private file store as `connection-policy-<application id>.json` and installed in one
// process-wide slot. Start-up loads the cached file so a policy exists before the operator is
// reached. Every reader takes a copy through `current_connection_policy`.
//
// The cached file is bound to the application id and the build's default API origin: a file
// written by another build or for another operator is never used.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace platform {
class Paths;
}

namespace lines {

struct Policy {
  std::string doh_url;
  bool allow_rule_source_change = true;
  std::string rule_source = "client";
  std::string default_mode = "rule";
  bool allow_mode_change = true;
  bool allow_system_proxy = true;
  bool allow_tun = false;

  bool operator==(const Policy&) const = default;
};

inline constexpr std::string_view kPolicyDirUnavailableText = "连接策略目录不可用";
inline constexpr std::string_view kPolicyAppMismatchText = "客户端与服务配置不匹配";
inline constexpr std::string_view kPolicyInvalidText = "连接策略无效";
inline constexpr std::string_view kPolicyModeInvalidText = "默认连接模式无效";
inline constexpr std::string_view kPolicyRuleSourceInvalidText = "规则来源无效";
inline constexpr std::string_view kPolicyDohInvalidText = "DoH 地址无效";
inline constexpr std::string_view kPolicyCacheUnavailableText = "连接策略缓存不可用";
inline constexpr std::string_view kPolicyCacheInvalidText = "连接策略缓存无效";
inline constexpr std::string_view kPolicyCacheBindingText = "连接策略缓存绑定不匹配";
inline constexpr std::string_view kPolicySaveFailedText = "保存连接策略失败";
inline constexpr std::string_view kPolicyNotLoadedText = "连接策略尚未加载，请稍后重试";
inline constexpr std::string_view kEntranceClosedText = "此连接入口已被管理员关闭";
inline constexpr std::string_view kPolicyRestoreFailedText = "恢复连接策略失败";
inline constexpr std::string_view kPolicyFilePrefix = "connection-policy-";

// What a policy is checked and bound against.
struct PolicyRules {
  std::string application_id;
  std::string default_origin;  // the build's default API origin, not the one that answered
  // The advanced settings' DoH address check; its texts are answered unchanged.
  std::function<base::Status(std::string_view)> check_doh_url;
};

// The operator's configuration object (the `config` answer's `data`) to a policy.
base::Result<Policy> parse_policy_claims(const nlohmann::json& config, const PolicyRules& rules);

// The compact JSON form: the seven fields in declared order.
std::string write_connection_policy(const Policy& policy);
// The same as a JSON value (for command answers).
nlohmann::json policy_json(const Policy& policy);

// Refuses every mode except an open "tun" or "system" entrance.
base::Status check_mode_allowed(const Policy& policy, std::string_view mode);

// The cache file's path in the data directory, which is created when missing.
base::Result<std::filesystem::path> connection_policy_path(const platform::Paths& paths,
                                                           std::string_view application_id);

// The cache file's content {application_id, origin, policy}, compact and in that order.
std::string write_cached_policy(const Policy& policy, const PolicyRules& rules);

// The loaded policy. Filled by a load or an accepted `config` answer, never emptied.
class PolicySlot {
 public:
  std::optional<Policy> get() const;
  void replace(Policy policy);
  // Stores `policy` only while the slot is empty (a load never overwrites a fresher refresh);
  // answers what the slot holds afterwards.
  Policy fill_if_empty(Policy policy);

 private:
  mutable std::mutex mutex_;
  std::optional<Policy> policy_;
};

// The process's slot.
PolicySlot& process_policy_slot();

// A copy of the process's policy, or kPolicyNotLoadedText.
base::Result<Policy> current_connection_policy();
base::Result<Policy> current_connection_policy(const PolicySlot& slot);

// Where connecting reads the connection policy.
class PolicyReader {
 public:
  virtual ~PolicyReader() = default;
  virtual base::Result<Policy> current() = 0;
};

// The policy of one slot, which must outlive the reader.
class SlotPolicyReader final : public PolicyReader {
 public:
  explicit SlotPolicyReader(const PolicySlot& slot) : slot_(slot) {}
  base::Result<Policy> current() override { return current_connection_policy(slot_); }

 private:
  const PolicySlot& slot_;
};

// The reader of the process's slot.
PolicyReader& process_policy_reader();

// The policy in the slot, else the cached file's (installed in the slot); nullopt without a
// cached file.
base::Result<std::optional<Policy>> load_connection_policy(PolicySlot& slot, const platform::Paths& paths,
                                                           const PolicyRules& rules);

// The policy step of an accepted `config` answer: check, write the cache, install. A failure
// leaves both the file and the slot as they were.
base::Status refresh_connection_policy(PolicySlot& slot, const platform::Paths& paths, const PolicyRules& rules,
                                       const nlohmann::json& config);

}  // namespace lines
