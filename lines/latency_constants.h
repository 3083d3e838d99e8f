#pragma once
// Fixed values of latency tests and of the subscription commands: limits, time-outs, folder
// names and the texts the user sees.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lines {

using namespace std::chrono_literals;

// ---- the isolated test kernel ----------------------------------------------------------------
inline constexpr std::string_view kLatencyFolder = "latency";
inline constexpr std::string_view kWorkerLogName = "worker.log";
inline constexpr auto kProbeStartLimit = 5000ms;
inline constexpr auto kProbeReadyAttempt = 200ms;
inline constexpr auto kProbeReadyPause = 30ms;
// The kernel's own limit for one delay test, and the client's limit around it.
inline constexpr std::int64_t kKernelDelayTimeoutMs = 10000;
inline constexpr auto kDelayRequestLimit = 10300ms;
inline constexpr auto kDelayStaleCheck = 25ms;
inline constexpr std::size_t kDelayAnswerCapBytes = 2 * 1024 * 1024;
// A public address that answers 204; the kernel fetches it through the line being measured.
inline constexpr std::string_view kLatencyCheckUrl = "https://cp.cloudflare.com/generate_204";
inline constexpr std::string_view kLatencyMetric = "pelk_mihomo_urltest_v3";

inline constexpr std::string_view kProbeRandomUnavailableText = "测速随机数不可用";
inline constexpr std::string_view kProbeNoProxyText = "缺少测速节点";
inline constexpr std::string_view kProbeStartTimeoutText = "测速内核启动超时";
inline constexpr std::string_view kProbeCancelledText = "测速已取消";
inline constexpr std::string_view kProbeNoLineConfigText = "该线路无法生成测速配置";
inline constexpr std::string_view kProbeConfigInvalidText = "测速配置无效";
inline constexpr std::string_view kProbeUrlInvalidText = "测速接口无效";
inline constexpr std::string_view kDelayTimeoutText = "内核延迟测试超时";
inline constexpr std::string_view kDelayTransportText = "内核测速请求失败";
inline constexpr std::string_view kDelayStatusText = "内核测速失败";
inline constexpr std::string_view kDelayBodyText = "内核测速结果无效";
inline constexpr std::string_view kDelayValueText = "内核未返回有效 HTTPS 延迟";

// ---- batches ---------------------------------------------------------------------------------
inline constexpr std::size_t kBatchTestSlots = 4;
inline constexpr auto kBatchIdleLimit = 30s;
inline constexpr std::uint64_t kBatchTtlMs = 30000;
inline constexpr auto kBatchSlotWait = 8s;
inline constexpr auto kWatchdogInterval = 1s;
inline constexpr auto kReuseSuccessFor = 30s;
inline constexpr auto kReuseOtherFor = 5s;
inline constexpr std::size_t kResultCacheMaxEntries = 2000;
// How long a cached success still picks the line "automatic" prepares.
inline constexpr auto kRecentResultFor = 30s;
inline constexpr auto kCancelWaitLimit = 2s;
inline constexpr std::string_view kQuickMode = "quick";

inline constexpr std::string_view kBatchGoneText = "测速批次已失效";
inline constexpr std::string_view kBatchQueueTimeoutText = "测速排队超时";
inline constexpr std::string_view kBatchStaleText = "测速已取消或快照已失效";
inline constexpr std::string_view kLineNotInSnapshotText = "快照中没有该线路";
inline constexpr std::string_view kSnapshotChangedText = "测速快照已变化";
inline constexpr std::string_view kNativeGrantChangedText = "测速授权代际已变化";
inline constexpr std::string_view kStaleAfterMeasureText = "测速已取消或配置代际已变化";
inline constexpr std::string_view kSnapshotInvalidText = "测速快照无效";
inline constexpr std::string_view kOutboundInvalidText = "测速出站无效";
inline constexpr std::string_view kKvrIdInvalidText = "KVR 线路编号无效";
inline constexpr std::string_view kNoUsableLineText = "暂无可用线路";
inline constexpr std::string_view kBatchTaskText = "测速任务未完成";
inline constexpr std::string_view kNativeEntriesUnavailableText = "原生线路暂不支持测速";

// ---- subscription commands -------------------------------------------------------------------
inline constexpr std::size_t kMaxSubscriptionNameBytes = 100;
inline constexpr std::size_t kMaxSubscriptionLines = 1200;
inline constexpr auto kSaveBudget = 60s;
// Lines of one save tested by the kernel at the same time.
inline constexpr std::size_t kSaveParallelTests = 4;
inline constexpr std::string_view kSaveValidationLeftover = "subscription-validation";

inline constexpr std::string_view kSaveArgumentsText = "请填写名称并提供 1–1200 条账号线路";
inline constexpr std::string_view kSubscriptionMissingText = "订阅不存在";
inline constexpr std::string_view kSubscriptionUrlMissingText = "缺少订阅地址";
inline constexpr std::string_view kAccountOnlyText = "仅支持登录账号获取线路";
inline constexpr std::string_view kClockBefore1970Text = "second time provided was later than self";
inline constexpr std::string_view kSaveBudgetText = "订阅校验超过 60 秒，原订阅保持不变";
inline constexpr std::string_view kAirportRulesRefusedText = "机场规则未通过内核校验";
inline constexpr std::string_view kSubscriptionFormatText = "订阅格式无效";
inline constexpr std::string_view kSubscriptionSaveFailedText = "保存订阅失败";
inline constexpr std::string_view kRulesAvailableText = "内核校验通过";
inline constexpr std::string_view kSaveTaskText = "订阅保存任务未完成";
inline constexpr std::string_view kListTaskText = "订阅读取任务未完成";

// ---- failures as the result record reads them ---------------------------------------------------
// A test that was called off or ran out of time says so by its kind (the status "cancelled" or
// "timeout"), whatever its text.
inline std::unexpected<base::Error> called_off(std::string_view text) {
  return base::fail(base::ErrorKind::kCancelled, std::string(text));
}
inline std::unexpected<base::Error> timed_out(std::string_view text) {
  return base::fail(base::ErrorKind::kTimeout, std::string(text));
}

}  // namespace lines
