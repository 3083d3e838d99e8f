#include "operator/attachments.h"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "storage/atomic_file.h"
#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"

namespace op {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::chrono::seconds kUploadTimeout{100};
constexpr std::chrono::seconds kFetchTimeout{90};
constexpr std::string_view kUploadPath = "/api/client/support/upload";
constexpr std::string_view kAttachmentsPath = "/api/client/support/attachments/";
constexpr std::string_view kOctetStream = "application/octet-stream";

const std::array<AttachmentKind, 3>& kinds() {
  static const std::array<AttachmentKind, 3> table{{
      {"file", {"pdf", "txt", "csv"}, "文件（PDF、TXT、CSV）"},
      {"image", {"jpg", "jpeg", "png"}, "图片（JPG、JPEG、PNG）"},
      {"video", {"mp4", "webm", "mov", "m4v"}, "视频（MP4、WebM、MOV、M4V）"},
  }};
  return table;
}

// The characters an upload or download name may not hold: they would make it a path.
bool has_forbidden_name_char(std::string_view name) {
  return name.find_first_of(std::string_view("/\\:\0\r\n", 6)) != std::string_view::npos;
}

std::string form_url_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (base::text::is_ascii_alphanumeric(static_cast<char>(c)) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string origin_base(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

base::Result<std::string> session_token(const AttachmentEnv& env) {
  TokenSlot token = env.session_token();
  if (!token || token->empty()) return base::fail(std::string(kSignInFirst));
  return *token;
}

struct Previewable {
  std::string_view type;
  std::size_t limit;
};
// Every kind an upload may carry can be looked at again, pasted screenshots (PNG) included.
constexpr std::array<Previewable, 9> kPreviewable{{
    {"text/plain", kMaxPreviewTextBytes},
    {"text/csv", kMaxPreviewTextBytes},
    {"application/pdf", kMaxPreviewTextBytes},
    {"image/jpeg", kMaxAttachmentBytes},
    {"image/png", kMaxAttachmentBytes},
    {"video/mp4", kMaxAttachmentBytes},
    {"video/webm", kMaxAttachmentBytes},
    {"video/quicktime", kMaxAttachmentBytes},
    {"video/x-m4v", kMaxAttachmentBytes},
}};

}  // namespace

const AttachmentKind* find_attachment_kind(std::string_view kind) {
  for (const auto& k : kinds())
    if (k.kind == kind) return &k;
  return nullptr;
}

base::Result<json> read_chosen_files(const AttachmentKind& kind, const std::vector<std::string>& entries) {
  json answer = json::array();
  std::uint64_t total = 0;
  for (const auto& entry : entries) {
    if (answer.size() >= kMaxChosenFiles) return base::fail(std::string(kTooManyFiles));
    const fs::path path(entry);
    if (entry.empty() || entry.find('\0') != std::string::npos || !path.is_absolute())
      return base::fail(std::string(kPathUnavailable));
    std::string extension = path.extension().string();
    if (!extension.empty()) extension = base::text::ascii_lower(std::string_view(extension).substr(1));
    bool allowed = false;
    for (const auto& e : kind.extensions) allowed = allowed || (!extension.empty() && e == extension);
    if (!allowed) {
      std::string list;
      for (const auto& e : kind.extensions) list += (list.empty() ? "" : "、") + e;
      return base::fail(std::string(kFormatNotAllowed) + list);
    }
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || status.type() == fs::file_type::not_found) return base::fail(std::string(kFileReadFailed));
    if (status.type() != fs::file_type::regular) return base::fail(std::string(kEmptyOrTooLarge));
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return base::fail(std::string(kFileReadFailed));
    if (size == 0 || size > kMaxAttachmentBytes || total + size > kMaxChosenTotalBytes)
      return base::fail(std::string(kEmptyOrTooLarge));
    total += size;
    // Read without following a link: the entry checked above is the one read.
    auto read = storage::read_prefix_nofollow(path, kMaxAttachmentBytes);
    if (!read) return base::fail(std::string(kFileReadFailed));
    const std::string& bytes = *read;
    if (bytes.size() > kMaxAttachmentBytes) return base::fail(std::string(kOverSizeLimit));
    const std::string name = path.filename().string();
    if (name.empty() || !base::text::is_valid_utf8(name)) return base::fail(std::string(kFileNameInvalid));
    answer.push_back(json{{"name", name}, {"data", base::base64_encode(bytes)}});
  }
  return answer;
}

base::Status check_upload_arguments(const UploadArguments& args) {
  if (args.data.size() > kMaxUploadDataBytes || args.name.size() > kMaxUploadNameBytes ||
      has_forbidden_name_char(args.name) || args.nonce.size() < 16 || args.nonce.size() > 64)
    return base::fail(std::string(kUploadArgumentsInvalid));
  if (args.batch) {
    const std::string& b = *args.batch;
    bool ok = b.size() >= 16 && b.size() <= 64;
    for (char c : b) ok = ok && (base::text::is_ascii_alphanumeric(c) || c == '-' || c == '_');
    if (!ok) return base::fail(std::string(kBatchInvalid));
  }
  return {};
}

std::string upload_path_and_query(const UploadArguments& args) {
  std::string out = fmt::format("{}?name={}&nonce={}", kUploadPath, form_url_encode(args.name),
                                form_url_encode(args.nonce));
  if (args.batch) out += "&batch=" + form_url_encode(*args.batch);
  return out;
}

base::Result<json> upload_support_attachment(const AttachmentEnv& env, const UploadArguments& args) {
  TRY_STATUS(check_upload_arguments(args));
  auto decoded = base::base64_decode(args.data);
  if (!decoded) return base::fail(std::string(kEncodingInvalid));
  if (decoded->empty() || decoded->size() > kMaxAttachmentBytes) return base::fail(std::string(kOverSizeLimit));
  const std::string origin = TRY(env.api_origin());
  const std::string url = origin_base(origin) + upload_path_and_query(args);
  const AccountClient client = TRY(env.client());
  const std::string token = TRY(session_token(env));

  transport::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", std::string(kOctetStream)}};
  request.body = std::string(decoded->begin(), decoded->end());
  request.timeout = kUploadTimeout;
  auto sent = client.direct->send(request, kMaxUploadAnswerBytes);
  if (!sent) {
    switch (sent.error().kind) {
      case transport::HttpFailureKind::kBeforeStatus: return base::fail(std::string(kUploadUncertain));
      case transport::HttpFailureKind::kWhileReading: return base::fail(std::string(kUploadReadFailed));
      case transport::HttpFailureKind::kOverCap: return base::fail(std::string(kUploadAnswerInvalid));
    }
  }
  auto parsed = base::json::parse(sent->body);
  if (!parsed) return base::fail(std::string(kUploadAnswerInvalid));
  if (sent->status >= 200 && sent->status <= 299) {
    if (!parsed->is_object() || !parsed->contains("data")) return base::fail(std::string(kUploadAnswerInvalid));
    return (*parsed)["data"];
  }
  const json* message = nullptr;
  if (parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_object() &&
      (*parsed)["error"].contains("message"))
    message = &(*parsed)["error"]["message"];
  if (message != nullptr && message->is_string()) return base::fail(message->get<std::string>());
  return base::fail(std::string(kUploadFailed));
}

bool is_attachment_id(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id)
    if (!base::text::is_ascii_digit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

base::Result<FetchedAttachment> fetch_support_attachment(const AttachmentEnv& env, std::string_view id) {
  if (!is_attachment_id(id)) return base::fail(std::string(kAttachmentIdInvalid));
  const AccountClient client = TRY(env.client());
  const std::string origin = TRY(env.api_origin());
  const std::string token = TRY(session_token(env));
  transport::HttpRequest request;
  request.url = origin_base(origin) + std::string(kAttachmentsPath) + std::string(id);
  request.headers = {{"Authorization", "Bearer " + token}};
  request.timeout = kFetchTimeout;
  auto got = client.direct->send(request, kMaxAttachmentBytes);
  if (!got) {
    switch (got.error().kind) {
      case transport::HttpFailureKind::kBeforeStatus: return base::fail(std::string(kAttachmentDownloadFailed));
      case transport::HttpFailureKind::kWhileReading: return base::fail(std::string(kAttachmentReadFailed));
      case transport::HttpFailureKind::kOverCap: return base::fail(std::string(kAttachmentTooLarge));
    }
  }
  if (got->status < 200 || got->status > 299) return base::fail(std::string(kAttachmentUnavailable));
  FetchedAttachment out;
  out.content_type = std::string(kOctetStream);
  if (auto type = got->header("content-type")) {
    bool visible = true;
    for (unsigned char c : *type) visible = visible && ((c >= 0x20 && c <= 0x7E) || c == '\t');
    if (visible) out.content_type = *type;
  }
  out.bytes = std::move(got->body);
  return out;
}

std::string normalise_media_type(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return base::text::ascii_lower(type);
}

base::Result<json> preview_answer(const FetchedAttachment& attachment) {
  const std::string type = normalise_media_type(attachment.content_type);
  for (const auto& p : kPreviewable) {
    if (p.type != type) continue;
    if (attachment.bytes.empty() || attachment.bytes.size() > p.limit) break;
    return json{{"src", "data:" + type + ";base64," + base::base64_encode(attachment.bytes)}};
  }
  return base::fail(std::string(kNotPreviewable));
}

base::Status check_download_arguments(std::string_view id, std::string_view name) {
  if (!is_attachment_id(id) || name.size() > kMaxDownloadNameBytes || has_forbidden_name_char(name))
    return base::fail(std::string(kDownloadArgumentsInvalid));
  return {};
}

std::string proposed_file_name(std::string_view name) {
  std::string out;
  const std::string text = base::text::is_valid_utf8(name) ? std::string(name) : base::text::lossy_utf8(name);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto one = base::text::decode_one(rest);
    const std::string_view bytes = rest.substr(0, one.length);
    rest.remove_prefix(one.length);
    const char32_t c = one.scalar.value_or(base::text::kReplacement);
    if (base::text::is_control(c) || c == '/' || c == '\\' || c == ':') continue;
    out += bytes;
  }
  // "." and ".." name folders, not files.
  if (out == "." || out == "..") out.clear();
  return out;
}

base::Status save_attachment(const fs::path& path, std::string_view bytes) {
  // Owner-only, as every file the client writes: an attachment may hold what the user sent
  // support in confidence.
  auto written = storage::replace_file_atomic(path, bytes);
  if (!written) return base::fail(std::string(kSaveFailed));
  return {};
}

bool is_support_player_window(std::string_view label) { return label.starts_with(kSupportPlayerPrefix); }

}  // namespace op
