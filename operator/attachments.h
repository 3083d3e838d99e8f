#pragma once
// Support attachments: the files a signed-in user sends to the operator's support staff, and the
// attachments the staff send back, fetched for display or saved where the user chooses.
//
// Every limit here bounds memory: chosen files are read whole and handed to the front end in
// base64, an upload holds one decoded file, and answers are read with caps. The dialogs belong to
// the desktop shell; this module gets their answers (paths) and the choice of a save path.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "operator/account_client.h"
#include "operator/request_pipeline.h"

namespace op {

inline constexpr std::size_t kMaxChosenFiles = 50;
inline constexpr std::uint64_t kMaxAttachmentBytes = 52'428'800;
inline constexpr std::uint64_t kMaxChosenTotalBytes = 209'715'200;
inline constexpr std::size_t kMaxUploadDataBytes = 71'303'168;
inline constexpr std::size_t kMaxUploadNameBytes = 180;
inline constexpr std::size_t kMaxDownloadNameBytes = 200;
inline constexpr std::size_t kMaxUploadAnswerBytes = 1'048'576;
inline constexpr std::size_t kMaxPreviewTextBytes = 10'485'760;

inline constexpr std::string_view kAttachmentKindInvalid = "附件类型无效";
inline constexpr std::string_view kTooManyFiles = "每次最多选择 50 个附件";
inline constexpr std::string_view kPathUnavailable = "文件路径不可用";
inline constexpr std::string_view kFormatNotAllowed = "请选择允许的格式：";
inline constexpr std::string_view kFileReadFailed = "文件读取失败";
inline constexpr std::string_view kEmptyOrTooLarge = "附件为空或超过大小限制";
inline constexpr std::string_view kOverSizeLimit = "附件超过大小限制";
inline constexpr std::string_view kFileNameInvalid = "文件名无效";
inline constexpr std::string_view kChooseFailed = "选择文件失败";
inline constexpr std::string_view kUploadArgumentsInvalid = "附件参数无效或过大";
inline constexpr std::string_view kBatchInvalid = "发送批次无效";
inline constexpr std::string_view kEncodingInvalid = "文件编码无效";
inline constexpr std::string_view kUploadUncertain = "上传结果不确定，请先刷新会话再重试";
inline constexpr std::string_view kUploadReadFailed = "上传响应读取失败";
inline constexpr std::string_view kUploadAnswerInvalid = "上传响应无效";
inline constexpr std::string_view kUploadFailed = "上传失败";
inline constexpr std::string_view kUploadUnfinished = "上传未完成";
inline constexpr std::string_view kAttachmentIdInvalid = "附件编号无效";
inline constexpr std::string_view kAttachmentDownloadFailed = "附件下载失败";
inline constexpr std::string_view kAttachmentUnavailable = "附件不可用、已过期或无权访问";
inline constexpr std::string_view kAttachmentReadFailed = "附件读取失败";
inline constexpr std::string_view kAttachmentTooLarge = "附件过大";
inline constexpr std::string_view kNotPreviewable = "此附件格式暂不支持预览，或附件超过限制";
inline constexpr std::string_view kPreviewUnfinished = "媒体未读取";
inline constexpr std::string_view kDownloadArgumentsInvalid = "附件参数无效";
inline constexpr std::string_view kSaveDialogTitle = "保存客服附件（不会自动打开）";
inline constexpr std::string_view kSavePathUnavailable = "保存路径不可用";
inline constexpr std::string_view kSaveFailed = "文件保存失败";
inline constexpr std::string_view kDownloadUnfinished = "下载未完成";
inline constexpr std::string_view kPlayerWindowsOnly = "仅播放浮层可用";
inline constexpr std::string_view kSupportPlayerPrefix = "support-player-";

// One kind of attachment the open dialog offers.
struct AttachmentKind {
  std::string_view kind;
  std::vector<std::string> extensions;  // lower case, in the order the refusal lists them
  std::string_view label;               // the dialog's title and its filter's name
};

// "file", "image" or "video", compared byte for byte; nullptr for anything else.
const AttachmentKind* find_attachment_kind(std::string_view kind);

// The dialog's entries read under the limits, in the dialog's order: [{name, data}] with data in
// standard base64. The first refusal ends the walk.
base::Result<nlohmann::json> read_chosen_files(const AttachmentKind& kind, const std::vector<std::string>& entries);

struct UploadArguments {
  std::string name;
  std::string data;  // standard base64
  std::string nonce;
  std::optional<std::string> batch;
};

// The checks made before any work: sizes and characters of the texts.
base::Status check_upload_arguments(const UploadArguments& args);
// "/api/client/support/upload?name=…&nonce=…[&batch=…]", each value form-URL-encoded.
std::string upload_path_and_query(const UploadArguments& args);

// What the requests of this module need of the account: the API origin in use, the operator
// client (only its direct client is used) and a copy of the session token.
struct AttachmentEnv {
  std::function<base::Result<std::string>()> api_origin;
  std::function<base::Result<AccountClient>()> client;
  std::function<TokenSlot()> session_token;
};

// Sends one file; answers the member `data` of the operator's answer unchanged.
base::Result<nlohmann::json> upload_support_attachment(const AttachmentEnv& env, const UploadArguments& args);

// 64 hexadecimal digits.
bool is_attachment_id(std::string_view id);

struct FetchedAttachment {
  std::string bytes;
  std::string content_type;
};
base::Result<FetchedAttachment> fetch_support_attachment(const AttachmentEnv& env, std::string_view id);

// The content type cut at ";", trimmed of spaces and tabs, in ASCII lower case.
std::string normalise_media_type(std::string_view content_type);
// {"src": "data:<type>;base64,<bytes>"} for a previewable type within its limit.
base::Result<nlohmann::json> preview_answer(const FetchedAttachment& attachment);

// The download's own checks, made before the dialog opens.
base::Status check_download_arguments(std::string_view id, std::string_view name);
// The name proposed to the save dialog: separators and control characters taken out, so a name
// from the operator can never steer the dialog to another folder or carry hidden characters.
std::string proposed_file_name(std::string_view name);
// Writes the attachment over `path` through a temporary sibling and a rename: a failed write
// leaves whatever file was there untouched.
base::Status save_attachment(const std::filesystem::path& path, std::string_view bytes);

// The media-player and message-menu windows of the support chat.
bool is_support_player_window(std::string_view label);

}  // namespace op
