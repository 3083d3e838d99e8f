#pragma once
// Who this client is to the background service: the owner token kept in the canonical data root
// (32 random bytes, created once, owner-only), the credentials sent with every owner-bound
// request, and how the service's answers to those requests are judged.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/service_ipc/records.h"
#include "platform/file_security.h"
#include "platform/paths.h"

namespace engine::service_ipc {

inline constexpr std::string_view kOwnerTokenFileName = ".rezoz-avudi-service-owner-token";
inline constexpr std::string_view kOwnerPathForeignAnswer = "owner credential path has an unexpected owner";
inline constexpr std::string_view kOwnerPathForeignText = "Windows 应用数据目录所有者与当前用户不一致，后台服务无法启动";
inline constexpr std::string_view kServiceNoResultText = "后台服务未返回结果";

// Reads the owner token, creating it on first use; its access is narrowed to the owner again at
// every use. Blocking.
base::Result<ClientCredentials> ensure_owner_token(const platform::Paths& paths, platform::FileSecurity& security);

// The service's answer to an owner-bound request, judged: the transport's text, the foreign
// owner text (checked first, whatever the code), the answer's message for a code other than 0,
// "后台服务未返回结果" without data, else the data.
template <class T>
base::Result<T> judge_answer(base::Result<Response<T>> answer) {
  if (!answer) return std::unexpected(answer.error());
  if (answer->message == kOwnerPathForeignAnswer) return base::fail(std::string(kOwnerPathForeignText));
  if (answer->code != 0) return base::fail(answer->message);
  if (!answer->data) return base::fail(std::string(kServiceNoResultText));
  return std::move(*answer->data);
}

}  // namespace engine::service_ipc
