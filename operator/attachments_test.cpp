#include "operator/attachments.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "storage/atomic_file.h"
#include "storage/test_files.h"
#include "base/base64.h"
#include "base/testing/test_https_server.h"
#include "platform/fakes/temp_dir.h"
#include "transport/https_client.h"

namespace op {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ScriptedResponse;

const AttachmentKind& kind(std::string_view name) {
  const AttachmentKind* k = find_attachment_kind(name);
  EXPECT_NE(k, nullptr) << name;
  return *k;
}

void write_bytes(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// A sparse file of `size` bytes: large sizes cost no disk.
void sized_file(const fs::path& p, std::uintmax_t size) {
  std::ofstream(p, std::ios::binary).close();
  fs::resize_file(p, size);
}

ScriptedResponse typed(std::string type, std::string body) {
  ScriptedResponse r;
  r.headers = {{"Content-Type", std::move(type)}};
  r.body = std::move(body);
  return r;
}

TEST(SupportAttachments, KindsAreComparedByteForByte) {
  for (const char* bad : {"files", "Image", "", "video "}) EXPECT_EQ(find_attachment_kind(bad), nullptr) << bad;
  EXPECT_EQ(kind("file").label, "文件（PDF、TXT、CSV）");
  EXPECT_EQ(kind("image").label, "图片（JPG、JPEG、PNG）");
  EXPECT_EQ(kind("video").label, "视频（MP4、WebM、MOV、M4V）");
}

TEST(SupportAttachments, ChosenFilesAreReadInOrderAsBase64) {
  platform::TempDir dir;
  write_bytes(dir.path() / "REPORT.PDF", "%PDF-1.7");
  write_bytes(dir.path() / "日志.txt", std::string("a\0b", 3));
  auto read = read_chosen_files(kind("file"), {(dir.path() / "REPORT.PDF").string(), (dir.path() / "日志.txt").string()});
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, json::parse(R"([{"name":"REPORT.PDF","data":"JVBERi0xLjc="},{"name":"日志.txt","data":"YQBi"}])"));
}

TEST(SupportAttachments, FiftyFilesPassAndTheFiftyFirstIsRefused) {
  platform::TempDir dir;
  std::vector<std::string> entries;
  for (int i = 0; i < 51; ++i) {
    const fs::path p = dir.path() / ("p" + std::to_string(i) + ".png");
    write_bytes(p, "x");
    entries.push_back(p.string());
  }
  auto fifty = read_chosen_files(kind("image"), std::vector<std::string>(entries.begin(), entries.begin() + 50));
  ASSERT_TRUE(fifty) << fifty.error().text;
  EXPECT_EQ(fifty->size(), 50u);
  auto fifty_one = read_chosen_files(kind("image"), entries);
  ASSERT_FALSE(fifty_one);
  EXPECT_EQ(fifty_one.error().text, "每次最多选择 50 个附件");
}

TEST(SupportAttachments, ChosenEntriesAreRefusedWithTheirTexts) {
  platform::TempDir dir;
  write_bytes(dir.path() / "notes", "x");
  write_bytes(dir.path() / "ok.txt", "x");
  write_bytes(dir.path() / "empty.txt", "");
  sized_file(dir.path() / "limit.txt", kMaxAttachmentBytes);
  sized_file(dir.path() / "over.txt", kMaxAttachmentBytes + 1);
  fs::create_directory(dir.path() / "folder.txt");
  fs::create_symlink(dir.path() / "ok.txt", dir.path() / "link.txt");
  const struct {
    std::string entry;
    const char* kind;
    std::string text;
  } cases[] = {
      {"ok.txt", "file", "文件路径不可用"},
      {"file:///tmp/ok.txt", "file", "文件路径不可用"},
      {(dir.path() / "notes").string(), "file", "请选择允许的格式：pdf、txt、csv"},
      {(dir.path() / "ok.txt").string(), "video", "请选择允许的格式：mp4、webm、mov、m4v"},
      {(dir.path() / "missing.txt").string(), "file", "文件读取失败"},
      {(dir.path() / "empty.txt").string(), "file", "附件为空或超过大小限制"},
      {(dir.path() / "over.txt").string(), "file", "附件为空或超过大小限制"},
      {(dir.path() / "folder.txt").string(), "file", "附件为空或超过大小限制"},
      {(dir.path() / "link.txt").string(), "file", "附件为空或超过大小限制"},
  };
  for (const auto& c : cases) {
    auto read = read_chosen_files(kind(c.kind), {c.entry});
    ASSERT_FALSE(read) << c.entry;
    EXPECT_EQ(read.error().text, c.text) << c.entry;
  }
  // The first refusal ends the walk: nothing read before it is answered.
  auto mixed = read_chosen_files(kind("file"), {(dir.path() / "ok.txt").string(), (dir.path() / "empty.txt").string()});
  ASSERT_FALSE(mixed);
  // A file of exactly the limit passes.
  auto limit = read_chosen_files(kind("file"), {(dir.path() / "limit.txt").string()});
  ASSERT_TRUE(limit) << limit.error().text;
  EXPECT_EQ((*limit)[0]["data"].get<std::string>().size(), (kMaxAttachmentBytes + 2) / 3 * 4);
}

TEST(SupportAttachments, UploadArgumentsKeepTheirLimits) {
  const std::string nonce(16, 'n');
  const struct {
    UploadArguments args;
    const char* text;  // nullptr: accepted
  } cases[] = {
      {{std::string(180, 'a'), "eA==", nonce, std::nullopt}, nullptr},
      {{"", "eA==", nonce, std::nullopt}, nullptr},
      {{std::string(181, 'a'), "eA==", nonce, std::nullopt}, "附件参数无效或过大"},
      {{"a/b", "eA==", nonce, std::nullopt}, "附件参数无效或过大"},
      {{"a\\b", "eA==", nonce, std::nullopt}, "附件参数无效或过大"},
      {{"c:x", "eA==", nonce, std::nullopt}, "附件参数无效或过大"},
      {{std::string("a\0b", 3), "eA==", nonce, std::nullopt}, "附件参数无效或过大"},
      {{"a\nb", "eA==", nonce, std::nullopt}, "附件参数无效或过大"},
      {{"x.txt", "eA==", std::string(15, 'n'), std::nullopt}, "附件参数无效或过大"},
      {{"x.txt", "eA==", std::string(65, 'n'), std::nullopt}, "附件参数无效或过大"},
      {{"x.txt", "eA==", "随机随机随机", std::nullopt}, nullptr},  // 18 bytes, any characters
      {{"x.txt", std::string(kMaxUploadDataBytes + 1, 'A'), nonce, std::nullopt}, "附件参数无效或过大"},
      {{"x.txt", "eA==", nonce, "batch-0123456789_ab"}, nullptr},
      {{"x.txt", "eA==", nonce, "batch.0123456789ab"}, "发送批次无效"},
      {{"x.txt", "eA==", nonce, std::string(15, 'b')}, "发送批次无效"},
      {{"x.txt", "eA==", nonce, std::string(65, 'b')}, "发送批次无效"},
  };
  for (const auto& c : cases) {
    auto checked = check_upload_arguments(c.args);
    if (c.text == nullptr) {
      EXPECT_TRUE(checked) << c.args.name << " " << checked.error().text;
    } else {
      ASSERT_FALSE(checked) << c.args.name;
      EXPECT_EQ(checked.error().text, c.text) << c.args.name;
    }
  }
  EXPECT_EQ(upload_path_and_query({"日志 1.txt", "", "n+n&n", std::nullopt}),
            "/api/client/support/upload?name=%E6%97%A5%E5%BF%97+1.txt&nonce=n%2Bn%26n");
  EXPECT_EQ(upload_path_and_query({"a.png", "", "nonce", "b_1"}), "/api/client/support/upload?name=a.png&nonce=nonce&batch=b_1");
}

class AttachmentRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    transport::HttpsClientSettings settings;
    settings.test_trust_file = authority_.ca_file();
    auto created = transport::HttpsClient::create(settings);
    ASSERT_TRUE(created) << created.error().text;
    env_ = AttachmentEnv{[this]() -> base::Result<std::string> { return server_.origin(); },
                         [created = *created]() -> base::Result<AccountClient> { return AccountClient{nullptr, created}; },
                         [this] { return token_; }};
  }
  UploadArguments upload(std::string data = "AAEC/w==") {
    return UploadArguments{"日志.txt", std::move(data), "nonce-0123456789abcdef", "batch-0123456789abcdef"};
  }
  const std::string id_ = std::string(63, 'a') + "F";

  testsupport::TestAuthority authority_;
  testsupport::TestHttpsServer server_{authority_};
  TokenSlot token_ = std::string("session-token");
  AttachmentEnv env_;
};

TEST_F(AttachmentRequests, AnUploadSendsTheDecodedBytesWithItsQuery) {
  server_.on("POST", "/api/client/support/upload", ScriptedResponse::json(200, R"({"data":{"id":7}})"));
  auto sent = upload_support_attachment(env_, upload());
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(*sent, json({{"id", 7}}));
  auto requests = server_.requests("POST", "/api/client/support/upload");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "name=%E6%97%A5%E5%BF%97.txt&nonce=nonce-0123456789abcdef&batch=batch-0123456789abcdef");
  EXPECT_EQ(requests[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer session-token");
  EXPECT_EQ(requests[0].body, std::string("\x00\x01\x02\xff", 4));
}

TEST_F(AttachmentRequests, UploadAnswersAndFailuresBecomeTheirTexts) {
  const struct {
    ScriptedResponse answer;
    std::optional<json> value;
    const char* text;
  } cases[] = {
      {ScriptedResponse::json(200, R"({"data":null})"), json(nullptr), nullptr},
      {ScriptedResponse::json(201, R"({"data":[1]})"), json::array({1}), nullptr},
      {ScriptedResponse::json(200, R"({"ok":true})"), std::nullopt, "上传响应无效"},
      {ScriptedResponse::json(413, R"({"error":{"message":"too big"}})"), std::nullopt, "too big"},
      {ScriptedResponse::json(400, R"({"error":{"message":3}})"), std::nullopt, "上传失败"},
      {ScriptedResponse::json(500, "<html>oops</html>"), std::nullopt, "上传响应无效"},
      {ScriptedResponse::json(200, std::string(kMaxUploadAnswerBytes + 1, ' ')), std::nullopt, "上传响应无效"},
      {ScriptedResponse::drop(), std::nullopt, "上传结果不确定，请先刷新会话再重试"},
  };
  for (const auto& c : cases) {
    server_.on("POST", "/api/client/support/upload", c.answer);
    auto sent = upload_support_attachment(env_, upload());
    if (c.value) {
      ASSERT_TRUE(sent) << sent.error().text;
      EXPECT_EQ(*sent, *c.value);
    } else {
      ASSERT_FALSE(sent) << sent->dump();
      EXPECT_EQ(sent.error().text, c.text);
    }
  }
  server_.clear_log();
  for (auto [data, text] : {std::pair{"not base64!", "文件编码无效"}, std::pair{"", "附件超过大小限制"}}) {
    auto refused = upload_support_attachment(env_, upload(data));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, text);
  }
  token_.reset();
  auto signed_out = upload_support_attachment(env_, upload());
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().text, "请先登录");
  EXPECT_EQ(server_.count(), 0u);
}

TEST_F(AttachmentRequests, PreviewsOnlyTheListedTypesWithinTheirLimits) {
  const std::string path = "/api/client/support/attachments/" + id_;
  const struct {
    std::string type;
    std::size_t size;
    const char* media;  // nullptr: refused
  } cases[] = {
      {"Text/Plain; charset=utf-8", kMaxPreviewTextBytes, "text/plain"},
      {"Text/Plain; charset=utf-8", kMaxPreviewTextBytes + 1, nullptr},
      {" application/pdf\t", 3, "application/pdf"},
      {"image/jpeg", kMaxPreviewTextBytes + 1, "image/jpeg"},
      {"video/quicktime", 5, "video/quicktime"},
      {"image/gif", 3, nullptr},
      {"text/html", 3, nullptr},
      {"video/mp4", 0, nullptr},
  };
  for (const auto& c : cases) {
    server_.on("GET", path, typed(c.type, std::string(c.size, 'z')));
    auto fetched = fetch_support_attachment(env_, id_);
    ASSERT_TRUE(fetched) << fetched.error().text;
    auto preview = preview_answer(*fetched);
    if (c.media == nullptr) {
      ASSERT_FALSE(preview) << c.type << " " << c.size;
      EXPECT_EQ(preview.error().text, "此附件格式暂不支持预览，或附件超过限制");
    } else {
      ASSERT_TRUE(preview) << c.type << " " << preview.error().text;
      const std::string src = (*preview)["src"];
      EXPECT_EQ(src.substr(0, src.find(',') + 1), std::string("data:") + c.media + ";base64,");
      EXPECT_EQ(src.size(), src.find(',') + 1 + (c.size + 2) / 3 * 4);
    }
  }
}

// What a user may send, a user may open again: each extension the upload dialog offers, served
// with its media type, previews.
TEST_F(AttachmentRequests, PreviewsEveryTypeAnUploadMayCarry) {
  const std::map<std::string, std::string> served = {
      {"pdf", "application/pdf"}, {"txt", "text/plain"},      {"csv", "text/csv"},
      {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},     {"png", "image/png"},
      {"mp4", "video/mp4"},       {"webm", "video/webm"},     {"mov", "video/quicktime"},
      {"m4v", "video/x-m4v"},
  };
  const std::string path = "/api/client/support/attachments/" + id_;
  for (const char* name : {"file", "image", "video"}) {
    for (const auto& extension : kind(name).extensions) {
      const auto type = served.find(extension);
      ASSERT_NE(type, served.end()) << "no media type for ." << extension;
      server_.on("GET", path, typed(type->second, "bytes"));
      auto fetched = fetch_support_attachment(env_, id_);
      ASSERT_TRUE(fetched) << fetched.error().text;
      auto preview = preview_answer(*fetched);
      ASSERT_TRUE(preview) << extension << ": " << preview.error().text;
      EXPECT_TRUE((*preview)["src"].get<std::string>().starts_with("data:" + type->second + ";base64,")) << extension;
    }
  }
}

TEST_F(AttachmentRequests, FetchesAreCheckedAndFailuresNamed) {
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    auto fetched = fetch_support_attachment(env_, bad);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().text, "附件编号无效");
  }
  EXPECT_EQ(server_.count(), 0u);
  const std::string path = "/api/client/support/attachments/" + id_;
  server_.on("GET", path, ScriptedResponse::json(404, R"({"error":{"message":"gone"}})"));
  EXPECT_EQ(fetch_support_attachment(env_, id_).error().text, "附件不可用、已过期或无权访问");
  server_.on("GET", path, ScriptedResponse::drop());
  EXPECT_EQ(fetch_support_attachment(env_, id_).error().text, "附件下载失败");
  ScriptedResponse cut;
  cut.kind = ScriptedResponse::Kind::kCutBody;
  cut.body = "part";
  server_.on("GET", path, cut);
  EXPECT_EQ(fetch_support_attachment(env_, id_).error().text, "附件读取失败");
  // A content type with bytes outside visible ASCII is not trusted.
  server_.on("GET", path, typed("text/plain\x7f", "x"));
  auto odd = fetch_support_attachment(env_, id_);
  ASSERT_TRUE(odd) << odd.error().text;
  EXPECT_EQ(odd->content_type, "application/octet-stream");
  auto requests = server_.requests("GET", path);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().header("authorization"), "Bearer session-token");
}

TEST(SupportAttachments, DownloadsCheckTheirArgumentsAndSaveThroughARename) {
  const std::string id(64, 'a');
  EXPECT_TRUE(check_download_arguments(id, std::string(200, 'n')));
  for (const auto& [bad_id, name] : {std::pair{std::string(63, 'a'), std::string("a.txt")},
                                     std::pair{id, std::string(201, 'n')}, std::pair{id, std::string("a/b")},
                                     std::pair{id, std::string("a:b")}, std::pair{id, std::string("a\rb")}}) {
    auto checked = check_download_arguments(bad_id, name);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().text, "附件参数无效");
  }
  EXPECT_EQ(proposed_file_name("报\t告\x1b.pdf"), "报告.pdf");
  EXPECT_EQ(proposed_file_name("..\\..\\x/y"), "....xy");
  EXPECT_EQ(proposed_file_name(".."), "");
  EXPECT_EQ(proposed_file_name("a\xc2\x85" "b.txt"), "ab.txt");  // U+0085 is a C1 control

  platform::TempDir dir;
  const fs::path target = dir.path() / "saved.pdf";
  write_bytes(target, "old");
  ASSERT_TRUE(save_attachment(target, "new bytes"));
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new bytes");
  EXPECT_TRUE(storage::test_files::owner_only(target));
  // A place that cannot take the file fails, and what stands there stays as it was.
  fs::create_directory(dir.path() / "taken");
  write_bytes(dir.path() / "taken" / "inside", "kept");
  auto failed = save_attachment(dir.path() / "taken", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "文件保存失败");
  EXPECT_TRUE(fs::exists(dir.path() / "taken" / "inside"));
  EXPECT_EQ(save_attachment(dir.path() / "no-such-folder" / "a.pdf", "x").error().text, "文件保存失败");
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_TRUE(entry.path().filename() == "saved.pdf" || entry.path().filename() == "taken") << entry.path();
}

TEST(SupportAttachments, OnlyPlayerWindowsMayAskForTheOverlayLevel) {
  EXPECT_TRUE(is_support_player_window("support-player-prepared"));
  EXPECT_FALSE(is_support_player_window("main"));
  EXPECT_FALSE(is_support_player_window("support-player"));
}

}  // namespace
}  // namespace op
