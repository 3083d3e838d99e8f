#include "operator/saved_login.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/test_files.h"

#include "base/crypto.h"
#include "storage/local_key.h"

namespace op {
namespace {

namespace fs = std::filesystem;
using storage::test_files::slurp;
using storage::test_files::put;
using storage::test_files::mode_of;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kOrigin = "https://api.example.test";
constexpr std::string_view kAppId = "app_Wq3Ny8Rk_Lt5v-Pd7MsHc2Ez";

class SavedLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/saved-login-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    auto dir = account_store_dir(root_ / "data", kAppId);
    ASSERT_TRUE(dir) << dir.error().text;
    dir_ = *dir;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::set<std::string> entries() const { return storage::test_files::entries(dir_); }
  // Stores `record` as session.enc exactly as a client would, whatever it holds.
  void store_raw_record(std::string_view record, std::string_view origin = kOrigin) {
    auto key = storage::load_local_key(dir_, true);
    ASSERT_TRUE(key) << key.error().text;
    std::vector<std::uint8_t> nonce(12, 7);
    auto sealed = base::crypto::aes256gcm_seal(key->view(), nonce, base::crypto::as_bytes(origin),
                                               base::crypto::as_bytes(record));
    ASSERT_TRUE(sealed);
    std::string file = "QNC1";
    file.append(nonce.begin(), nonce.end());
    file.append(sealed->begin(), sealed->end());
    put(dir_ / "session.enc", file);
  }
  base::Result<std::optional<SavedLogin>> read() const { return read_saved_login(dir_, kOrigin); }

  fs::path root_;
  fs::path dir_;
};

SavedLogin sample() { return SavedLogin("user@example.test", "s3cret-Passw0rd", "tok-0123456789abcdef", true); }

TEST_F(SavedLoginTest, AccountStoreDirIsOwnerOnlyUnderAccountAndTheApplicationId) {
  EXPECT_EQ(dir_, root_ / "data" / "account" / kAppId);
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(mode_of(dir_.parent_path()), 0700u);
  // Every call resolves (and creates) it anew.
  fs::remove_all(root_ / "data");
  EXPECT_EQ(account_store_dir(root_ / "data", kAppId).value(), dir_);
  EXPECT_TRUE(fs::is_directory(dir_));

  auto unresolved = account_store_dir(base::fail("no home"), kAppId);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().text, "无法定位账号存储目录");
}

TEST_F(SavedLoginTest, LinkInPlaceOfTheAccountDirectoryIsRefused) {
  fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  fs::remove_all(dir_);
  fs::create_directory_symlink(elsewhere, dir_);
  auto dir = account_store_dir(root_ / "data", kAppId);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text, "账号目录不能是符号链接");
  EXPECT_TRUE(fs::is_empty(elsewhere));

  fs::remove(dir_);
  put(dir_, "a file");
  auto not_dir = account_store_dir(root_ / "data", kAppId);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().text, "无法创建账号存储目录");
}

TEST_F(SavedLoginTest, DirectorySwappedForALinkAfterItWasResolvedIsRefusedByEveryOperation) {
  ASSERT_TRUE(write_saved_login(dir_, kOrigin, sample()));
  fs::path moved = root_ / "moved";
  fs::rename(dir_, moved);
  fs::create_directory_symlink(moved, dir_);

  auto read_back = read();
  ASSERT_FALSE(read_back);
  EXPECT_EQ(read_back.error().text, "账号目录不能是符号链接");
  auto w = write_saved_login(dir_, kOrigin, SavedLogin("x@y.z", "p", std::nullopt, true));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "账号目录不能是符号链接");
  auto c = clear_saved_login(dir_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "账号目录不能是符号链接");
  auto key = storage::load_local_key(dir_, true);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text, "账号目录不能是符号链接");

  // The directory behind the link is as it was.
  fs::remove(dir_);
  fs::rename(moved, dir_);
  EXPECT_EQ(read().value().value(), sample());
}

TEST_F(SavedLoginTest, ClearingAMissingDirectoryIsNothingToDo) {
  fs::remove_all(dir_);
  EXPECT_TRUE(clear_saved_login(dir_));
}

TEST_F(SavedLoginTest, RoundTripStoresNothingInTheClear) {
  ::umask(022);
  ASSERT_TRUE(write_saved_login(dir_, kOrigin, sample()));
  auto back = read();
  ASSERT_TRUE(back) << back.error().text;
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, sample());

  std::string file = slurp(dir_ / "session.enc");
  EXPECT_EQ(file.substr(0, 4), "QNC1");
  EXPECT_EQ(file.size(), 32 + saved_login_json(sample()).size());
  for (std::string_view secret : {"s3cret-Passw0rd", "tok-0123456789abcdef", "user@example.test"})
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  EXPECT_EQ(slurp(dir_ / "local.key").size(), 32u);
  EXPECT_EQ(mode_of(dir_ / "session.enc"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "local.key"), 0600u);
  EXPECT_EQ(entries(), (std::set<std::string>{"local.key", "session.enc"}));

  // Rewriting keeps the key and replaces the record.
  std::string key = slurp(dir_ / "local.key");
  SavedLogin signed_out = sample();
  signed_out.token.reset();
  signed_out.auto_login = false;
  ASSERT_TRUE(write_saved_login(dir_, kOrigin, signed_out));
  EXPECT_EQ(read().value().value(), signed_out);
  EXPECT_EQ(slurp(dir_ / "local.key"), key);
}

TEST_F(SavedLoginTest, RecordIsCompactJsonInMemberOrder) {
  EXPECT_EQ(saved_login_json(sample()),
            R"({"email":"user@example.test","password":"s3cret-Passw0rd","token":"tok-0123456789abcdef","auto_login":true})");
  SavedLogin no_token("a@b.c", "p", std::nullopt, false);
  EXPECT_EQ(saved_login_json(no_token), R"({"email":"a@b.c","password":"p","token":null,"auto_login":false})");
}

TEST_F(SavedLoginTest, StoredRecordsAreReadByTheirRules) {
  struct Case {
    const char* json;
    std::optional<SavedLogin> want;  // nullopt: "本地账号数据异常"
  } cases[] = {
      {R"({"email":"a@b.c","password":"p"})", SavedLogin("a@b.c", "p", std::nullopt, true)},
      {R"({"email":"a@b.c","password":"p","token":null,"auto_login":false})",
       SavedLogin("a@b.c", "p", std::nullopt, false)},
      {R"({"email":"a@b.c","password":"p","token":"t","extra":1})", SavedLogin("a@b.c", "p", "t", true)},
      {R"(["a@b.c","p","t",false])", SavedLogin("a@b.c", "p", "t", false)},
      {R"({"email":"a@b.c"})", std::nullopt},
      {R"({"email":"a@b.c","password":5})", std::nullopt},
      {R"({"email":"a@b.c","password":"p","auto_login":"yes"})", std::nullopt},
      {R"({"email":"a@b.c","password":"p","password":"q"})", std::nullopt},
      {R"(["a@b.c","p"])", std::nullopt},
      {R"("a@b.c")", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    store_raw_record(c.json);
    auto got = read();
    if (c.want) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->value(), *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, "本地账号数据异常");
    }
  }
}

TEST_F(SavedLoginTest, MissingDamagedOrForeignFilesGiveTheirTexts) {
  // No session.enc: nothing, even without a key.
  EXPECT_EQ(read().value(), std::nullopt);
  EXPECT_FALSE(fs::exists(dir_ / "local.key"));

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* text;
  } cases[] = {
      {"31 bytes", [](const fs::path& d) { fs::resize_file(d / "session.enc", 31); }, "本地账号文件异常，请重新登录"},
      {"65537 bytes", [](const fs::path& d) { fs::resize_file(d / "session.enc", 65537); }, "本地账号文件异常，请重新登录"},
      {"wrong magic",
       [](const fs::path& d) {
         std::string s = slurp(d / "session.enc");
         s[0] = 'X';
         put(d / "session.enc", s);
       },
       "本地账号文件异常，请重新登录"},
      {"altered byte",
       [](const fs::path& d) {
         std::string s = slurp(d / "session.enc");
         s[20] ^= 1;
         put(d / "session.enc", s);
       },
       "本地账号解密失败，请重新登录"},
      {"another key", [](const fs::path& d) { put(d / "local.key", std::string(32, 'k')); }, "本地账号解密失败，请重新登录"},
      {"key lost", [](const fs::path& d) { fs::remove(d / "local.key"); }, "账号密钥不可用，请重新登录"},
      {"key of 16 bytes", [](const fs::path& d) { put(d / "local.key", std::string(16, 'k')); }, "账号密钥格式异常"},
      {"key of 5000 bytes", [](const fs::path& d) { put(d / "local.key", std::string(5000, 'k')); }, "账号密钥格式异常"},
      {"key is a link",
       [](const fs::path& d) {
         fs::rename(d / "local.key", d / "real.key");
         fs::create_symlink(d / "real.key", d / "local.key");
       },
       "账号密钥不可用，请重新登录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(clear_saved_login(dir_));
    fs::remove(dir_ / "real.key");
    ASSERT_TRUE(write_saved_login(dir_, kOrigin, sample()));
    c.damage(dir_);
    auto got = read();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.text);
  }
}

TEST_F(SavedLoginTest, FileFromABuildWithAnotherOriginDoesNotOpen) {
  ASSERT_TRUE(write_saved_login(dir_, "https://other-operator.example.test", sample()));
  auto got = read();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "本地账号解密失败，请重新登录");
}

TEST_F(SavedLoginTest, ShortKeyBlocksWritingAndIsNotReplaced) {
  put(dir_ / "local.key", std::string(16, 'k'));
  auto w = write_saved_login(dir_, kOrigin, sample());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "账号密钥格式异常");
  EXPECT_EQ(slurp(dir_ / "local.key").size(), 16u);
  EXPECT_FALSE(fs::exists(dir_ / "session.enc"));
}

TEST_F(SavedLoginTest, FailedWriteKeepsThePreviousRecord) {
  ASSERT_TRUE(write_saved_login(dir_, kOrigin, sample()));
  for (const char* at : {"create", "write", "sync", "rename"}) {
    SCOPED_TRACE(at);
    storage::StoreSeams seams{.random = {}, .before_write_step = [at](std::string_view s) -> base::Status {
                       if (s == at) return base::fail("disk full");
                       return {};
                     }};
    auto w = write_saved_login(dir_, kOrigin, SavedLogin("other@b.c", "x", std::nullopt, true), seams);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text, "账号保存失败");
    EXPECT_EQ(read().value().value(), sample());
    EXPECT_EQ(entries(), (std::set<std::string>{"local.key", "session.enc"}));
  }

  storage::StoreSeams no_entropy{.random = [](std::span<std::uint8_t>) -> base::Status { return base::fail("x"); },
                        .before_write_step = {}};
  auto w = write_saved_login(dir_, kOrigin, sample(), no_entropy);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "无法生成加密随机数");
}

TEST_F(SavedLoginTest, FirstWriteWithoutEntropyForTheKeyCreatesNothing) {
  int calls = 0;
  // The nonce is drawn first; the key's bytes are the second draw.
  storage::StoreSeams seams{.random = [&calls](std::span<std::uint8_t> out) -> base::Status {
                     if (++calls > 1) return base::fail("no entropy");
                     std::fill(out.begin(), out.end(), 1);
                     return {};
                   },
                   .before_write_step = {}};
  auto w = write_saved_login(dir_, kOrigin, sample(), seams);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "无法生成本地密钥");
  EXPECT_TRUE(entries().empty());
}

TEST_F(SavedLoginTest, KeyCreationCutShortLeavesNoShortKeyBehind) {
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        limit.rlim_cur = 16;
        limit.rlim_max = RLIM_INFINITY;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto w = write_saved_login(dir_, kOrigin, sample());
        ::_exit(!w && w.error().text == "无法保存本地密钥" ? 5 : 0);
      },
      ::testing::ExitedWithCode(5), "");
  EXPECT_TRUE(entries().empty());
  ASSERT_TRUE(write_saved_login(dir_, kOrigin, sample()));
  EXPECT_EQ(read().value().value(), sample());
}

TEST_F(SavedLoginTest, ClearingRemovesBothFilesIsRepeatableAndTheNextRecordGetsANewKey) {
  ASSERT_TRUE(write_saved_login(dir_, kOrigin, sample()));
  std::string old_key = slurp(dir_ / "local.key");
  ASSERT_TRUE(clear_saved_login(dir_));
  EXPECT_TRUE(entries().empty());
  ASSERT_TRUE(clear_saved_login(dir_));
  EXPECT_EQ(read().value(), std::nullopt);

  ASSERT_TRUE(write_saved_login(dir_, kOrigin, sample()));
  EXPECT_NE(slurp(dir_ / "local.key"), old_key);
}

TEST_F(SavedLoginTest, ClearingStopsAtSessionFailureSoTheKeySurvives) {
  ASSERT_TRUE(write_saved_login(dir_, kOrigin, sample()));
  fs::remove(dir_ / "session.enc");
  fs::create_directory(dir_ / "session.enc");  // cannot be unlinked
  put(dir_ / "session.enc" / "x", "x");
  auto c = clear_saved_login(dir_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "无法清除本地账号，请重试");
  EXPECT_TRUE(fs::exists(dir_ / "local.key"));
}

TEST_F(SavedLoginTest, RestoreAndRenewalFollowAutomaticSignIn) {
  EXPECT_EQ(restore_saved_token(dir_, kOrigin).value(), std::nullopt);
  EXPECT_EQ(saved_login_for_renewal(dir_, kOrigin).value(), std::nullopt);

  ASSERT_TRUE(write_saved_login(dir_, kOrigin, sample()));
  EXPECT_EQ(restore_saved_token(dir_, kOrigin).value(), "tok-0123456789abcdef");
  EXPECT_EQ(saved_login_for_renewal(dir_, kOrigin).value(), sample());

  // A silent sign-in records the new token with automatic sign-in on.
  ASSERT_TRUE(save_signed_in_login(dir_, kOrigin, "user@example.test", "s3cret-Passw0rd", "tok-renewed-000000"));
  EXPECT_EQ(restore_saved_token(dir_, kOrigin).value(), "tok-renewed-000000");

  SavedLogin manual = sample();
  manual.auto_login = false;
  ASSERT_TRUE(write_saved_login(dir_, kOrigin, manual));
  EXPECT_EQ(restore_saved_token(dir_, kOrigin).value(), std::nullopt);
  EXPECT_EQ(saved_login_for_renewal(dir_, kOrigin).value(), std::nullopt);

  fs::resize_file(dir_ / "session.enc", 10);
  auto damaged = restore_saved_token(dir_, kOrigin);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text, "本地账号文件异常，请重新登录");
}

TEST_F(SavedLoginTest, DescriptionNeverShowsTheSecrets) {
  std::string text = describe(sample());
  EXPECT_THAT(text, HasSubstr("user@example.test"));
  EXPECT_THAT(text, Not(HasSubstr("s3cret-Passw0rd")));
  EXPECT_THAT(text, Not(HasSubstr("tok-0123456789abcdef")));
  EXPECT_EQ(::testing::PrintToString(sample()), text);
}

}  // namespace
}  // namespace op
