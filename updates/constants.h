#pragma once
// Limits, names and fixed answers of the update subsystem.
#include <chrono>
#include <cstddef>
#include <string_view>

namespace updates {

// A package is 1 byte to 160 MiB; the same number caps the download and the read of the cache.
inline constexpr std::size_t kMaxPackageBytes = 167772160;
inline constexpr std::size_t kMaxVersionFileBytes = 16384;
// The release document is small; a larger answer is no release document.
inline constexpr std::size_t kMaxReleaseDocumentBytes = 1024 * 1024;
inline constexpr std::chrono::seconds kReleaseRequestTimeout{20};

inline constexpr std::string_view kCacheFolder = "updates";
inline constexpr std::string_view kPackageFile = "package.bin";
inline constexpr std::string_view kVersionFile = "package.json";
inline constexpr std::string_view kPendingDownloadFile = "pending.download";

inline constexpr std::string_view kTarget = "windows";
inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::string_view kBundleType = "nsis";
inline constexpr std::string_view kUserAgent = "corvane-updater/1.0";

// Update state and check.
inline constexpr std::string_view kTaskRunningText = "更新任务正在进行";
inline constexpr std::string_view kStateUnavailableText = "更新状态不可用";
inline constexpr std::string_view kForcedUpdatePendingText = "请先完成客户端更新后再连接";
inline constexpr std::string_view kProxyInvalidText = "更新代理配置无效";
inline constexpr std::string_view kProxyCredentialsText = "更新代理认证无效";
inline constexpr std::string_view kConfigInvalidText = "更新配置无效";
inline constexpr std::string_view kCheckFailedText = "检查更新失败，请检查网络后重试";
inline constexpr std::string_view kDownloadUrlText = "更新下载链接无效，签名更新须使用 HTTPS";
inline constexpr std::string_view kForcedUnsignedText = "强制更新包缺少打包方签名，请联系服务提供方";

// Update cache.
inline constexpr std::string_view kCacheNotFoundText = "无法定位更新缓存";
inline constexpr std::string_view kCachePathText = "更新缓存路径异常";
inline constexpr std::string_view kCacheCreateText = "无法创建更新缓存";
inline constexpr std::string_view kCacheWriteText = "无法保存更新缓存";
inline constexpr std::string_view kCacheGoneText = "更新缓存已失效，请重新下载";
inline constexpr std::string_view kCacheInvalidText = "更新缓存无效";
inline constexpr std::string_view kCacheReadText = "无法读取更新缓存";
inline constexpr std::string_view kCacheTooLargeText = "更新缓存过大";

// Package verification.
inline constexpr std::string_view kPackageSizeText = "安装包大小无效";
inline constexpr std::string_view kPublicKeyText = "更新公钥无效";
inline constexpr std::string_view kSignatureText = "更新签名无效";
inline constexpr std::string_view kSignatureRejectedText = "安装包未通过签名校验，已拒绝安装";
inline constexpr std::string_view kNoSignedVersionText = "签名缺少版本信息";
inline constexpr std::string_view kVersionFormatText = "版本格式无效";
inline constexpr std::string_view kSignedVersionText = "签名版本不匹配或不是新版本";
inline constexpr std::string_view kRunningVersionText = "当前版本无效";

// Download.
inline constexpr std::string_view kUpdateProgressEvent = "update-progress";
inline constexpr std::size_t kMaxMirrors = 4;
inline constexpr std::size_t kMaxRedirects = 4;
inline constexpr int kDownloadPasses = 2;
inline constexpr std::string_view kCheckFirstText = "请先检查更新";
inline constexpr std::string_view kVersionChangedText = "版本信息已改变，请重新检查更新";
inline constexpr std::string_view kManualInstallText = "此安装包请通过下载链接手动安装";
inline constexpr std::string_view kCancelledText = "下载已取消";
inline constexpr std::string_view kDownloadProxyText = "更新代理无效";
inline constexpr std::string_view kDownloadClientText = "无法创建下载连接";
inline constexpr std::string_view kConnectFailedText = "安装包连接失败，请检查网络";
inline constexpr std::string_view kServiceUnavailableText = "下载服务暂不可用";
inline constexpr std::string_view kAnnouncedTooLargeText = "安装包超过当前平台大小限制";
inline constexpr std::string_view kStalledText = "下载连接长时间没有响应";
inline constexpr std::string_view kInterruptedText = "下载中断，请重试";
inline constexpr std::string_view kTooLargeText = "安装包超过大小限制";
inline constexpr std::string_view kIncompleteText = "安装包下载不完整，请重试";
inline constexpr std::string_view kVerifyTaskText = "签名校验任务未完成";
inline constexpr std::string_view kVersionFileText = "无法保存版本信息";

// Installation and the manual download.
inline constexpr std::string_view kDownloadFirstText = "请先下载更新";
inline constexpr std::string_view kWithdrawnText = "此版本已撤回或已更新，请重新检查更新";
inline constexpr std::string_view kInstallFailedText = "安装失败，已保留安装包，可重试或重新下载";
inline constexpr std::string_view kInstallTaskText = "更新安装任务未完成";
inline constexpr std::string_view kDownloadInfoChangedText = "下载信息已改变，请重新检查更新";
inline constexpr std::string_view kOpenLinkText = "无法打开下载链接";

}  // namespace updates
