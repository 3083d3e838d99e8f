#include "engine/kernel_config.h"

#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/atomic_file.h"
#include "base/crypto.h"
#include "engine/config_save.h"
#include "engine/engine_state.h"
#include "engine/kernel_commands.h"
#include "engine/test_kernel.h"
#include "storage/private_store.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using testing::Install;

std::string file_digest(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  return hex_lower(base::crypto::sha256(base::crypto::as_bytes(bytes)));
}

std::string records_for(const std::filesystem::path& kernel) {
  return nlohmann::json::array({{{"id", "pelk"}, {"sha256", file_digest(kernel)}, {"version", "x"}}}).dump();
}

// A kernel of our own making: a script that leaves a mark in its work directory and answers
// with `exit_code` without reading its input.
void install_script(const Install& install, int exit_code) {
  std::filesystem::remove(install.kernel());
  {
    std::ofstream out(install.kernel());
    out << "#!/bin/sh\ntouch \"$PWD/started\"\nexit " << exit_code << "\n";
  }
  std::filesystem::permissions(install.kernel(), std::filesystem::perms::owner_all);
}

std::string padded_to(std::string text, std::size_t size) {
  text.resize(size, ' ');
  return text;
}

// The kernel's check ends by itself; a loaded machine only makes it late.
ConfigTestOptions patient_options() {
  ConfigTestOptions options;
  options.time_limit = testing::kPatientLimit;
  return options;
}

class KernelConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::ignore_sigpipe();
    if (!std::filesystem::exists(install_.kernel())) GTEST_SKIP() << "no kernel in this build";
    sign_in("token");
  }

  KernelCommandEnv env(std::string records = {}) {
    // The configurations listen on the tests' own port, as the page's may on the client's.
    return KernelCommandEnv{engine_, install_.paths, session_, patient_options(), std::move(records),
                            testing::kTestMixedPort};
  }

  Install install_;
  engine::Runtime engine_;
  void sign_in(op::TokenSlot token) { session_.hold().token() = std::move(token); }

  op::Session session_;
};

TEST_F(KernelConfigTest, CheckPassesAGoodConfigurationAndReturnsTheKernelsRefusal) {
  auto e = env();
  auto ok = core_check(e, testing::good_config().dump());
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_TRUE(ok->is_null());

  auto refused = core_check(e, testing::bad_config().dump());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "配置校验失败，请检查线路参数");

  // The stand-in's own refusal of a configuration it was told to refuse.
  e.test_options.env_add = install_.control({{"test_fail", "scripted refusal"}});
  EXPECT_EQ(core_check(e, testing::good_config().dump()).error().text, "配置校验失败，请检查线路参数");
}

TEST_F(KernelConfigTest, SizeLimitIsExactAndCheckedBeforeAnythingStarts) {
  auto e = env();
  const std::size_t limit = 1'048'576;
  auto at_limit = core_check(e, padded_to(testing::good_config().dump(), limit));
  EXPECT_TRUE(at_limit) << at_limit.error().text;

  install_script(install_, 0);
  auto scripted = env(records_for(install_.kernel()));
  auto mark = install_.work_dir() / "started";
  for (const std::string& config : {padded_to("{}", limit + 1), std::string(" \n\t\r\n"), std::string()}) {
    auto r = core_check(scripted, config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "内核配置为空或超过大小限制");
    EXPECT_FALSE(std::filesystem::exists(mark));
  }
  // The same script does run for a configuration within the limits.
  EXPECT_TRUE(core_check(scripted, "{}"));
  EXPECT_TRUE(std::filesystem::exists(mark));
}

TEST_F(KernelConfigTest, AKernelThatNeverAnswersIsKilledAtTheTimeLimit) {
  auto e = env();
  e.test_options.time_limit = 300ms;
  e.test_options.env_add = install_.control({{"test_hang", true}});
  auto start = std::chrono::steady_clock::now();
  auto r = core_check(e, testing::good_config().dump());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "配置校验超时");
  EXPECT_GE(took, 300ms);
  // Well short of the build's own limit (kConfigTestTimeLimit), which a check that ignored the
  // one it was given would wait out; a kernel never killed would hang the test.
  static_assert(kConfigTestTimeLimit > 12s);
  EXPECT_LT(took, 10s);
}

TEST_F(KernelConfigTest, AKernelThatExitsWithoutReadingStillCounts) {
  // More than a pipe holds, so the feeder's write fails once the kernel is gone; that is silent.
  install_script(install_, 0);
  auto e = env(records_for(install_.kernel()));
  EXPECT_TRUE(core_check(e, padded_to("{}", 1'000'000)));
  install_script(install_, 3);
  e.record_list = records_for(install_.kernel());
  EXPECT_EQ(core_check(e, "{}").error().text, "配置校验失败，请检查线路参数");
}

TEST_F(KernelConfigTest, TheCheckedFileRunsEvenWhenThePathIsSwappedAfterTheCheck) {
  auto launch = prepare_kernel_launch(install_.paths);
  ASSERT_TRUE(launch) << launch.error().text;
  // A refusing script takes the kernel's place after the digest check.
  auto swap = install_.root.path() / "swap";
  {
    std::ofstream out(swap);
    out << "#!/bin/sh\nexit 1\n";
  }
  std::filesystem::permissions(swap, std::filesystem::perms::owner_all);
  std::filesystem::rename(swap, install_.kernel());

  auto r = validate_kernel_config(*launch, launch->work_dir, testing::good_config().dump(),
                                  patient_options());
  EXPECT_TRUE(r) << r.error().text;
  // A fresh launch checks the new file and refuses it.
  EXPECT_EQ(prepare_kernel_launch(install_.paths).error().text,
            "内核文件已被修改，已阻止运行，请重新安装官方客户端");
}

TEST_F(KernelConfigTest, SaveTestsStoresEncryptedAndRefusesWhileALocalKernelRuns) {
  auto e = env();
  const std::string config = testing::good_config().dump();
  const auto config_path = install_.work_dir() / "config.yaml";

  sign_in(std::nullopt);
  EXPECT_EQ(core_config_save(e, config).error().text, "请先登录");
  sign_in("token");
  session_.revoked() = true;
  EXPECT_EQ(core_config_save(e, config).error().text, "设备已下线，请重新登录");
  session_.revoked() = false;

  EXPECT_EQ(core_config_save(e, testing::bad_config().dump()).error().text, "配置校验失败，请检查线路参数");
  EXPECT_EQ(*load_saved_kernel_config(e), "");

  auto saved = core_config_save(e, config);
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_FALSE(std::filesystem::exists(config_path));  // only the encrypted form lies on disk
  EXPECT_TRUE(std::filesystem::exists(storage::private_cache_stored_path(config_path)));
  EXPECT_EQ(*storage::read_private_cache(config_path), config);
  EXPECT_EQ(*load_saved_kernel_config(e), config);
  // The page gets nothing of it: it holds line credentials.
  EXPECT_EQ(*core_config_load(e), nlohmann::json(""));

  // A refused save keeps the saved configuration.
  EXPECT_FALSE(core_config_save(e, testing::bad_config().dump()));
  EXPECT_EQ(*load_saved_kernel_config(e), config);

  base::ProcessOptions sleeper;
  sleeper.executable = "/bin/sleep";
  sleeper.args = {"30"};
  auto child = base::Child::spawn(sleeper);
  ASSERT_TRUE(child);
  engine_.local_kernel = std::make_shared<KernelChild>(KernelChild{std::move(*child), share_config_text(""), {}, {}, {}, {}});
  EXPECT_EQ(core_config_save(e, config).error().text, "请先停止内核再保存配置");
  ASSERT_TRUE(engine_.local_kernel->child.kill().has_value());
  ASSERT_TRUE(engine_.local_kernel->child.wait_for(testing::kPatientLimit).has_value());
  // An exited kernel no longer blocks the save.
  EXPECT_TRUE(core_config_save(e, config));
}

TEST_F(KernelConfigTest, LoadTakesOverTheLegacyConfigurationOnce) {
  auto e = env();
  const auto legacy = install_.root.path() / "data" / "cores" / "mihomo" / "config.yaml";
  ASSERT_TRUE(storage::create_private_dirs(legacy.parent_path()));

  EXPECT_EQ(*load_saved_kernel_config(e), "");

  const std::string config = testing::good_config().dump();
  ASSERT_TRUE(storage::write_private_cache(legacy, config));
  EXPECT_EQ(*load_saved_kernel_config(e), config);
  EXPECT_EQ(*storage::read_private_cache(install_.work_dir() / "config.yaml"), config);

  // From now on the migrated copy answers, whatever became of the legacy file.
  ASSERT_TRUE(storage::write_file_atomic(storage::private_cache_stored_path(legacy), "QNP1 damaged"));
  EXPECT_EQ(*load_saved_kernel_config(e), config);
}

TEST_F(KernelConfigTest, LegacyFailuresHaveTheirOwnTexts) {
  auto e = env();
  const auto legacy = install_.root.path() / "data" / "cores" / "mihomo" / "config.yaml";
  ASSERT_TRUE(storage::create_private_dirs(legacy.parent_path()));
  ASSERT_TRUE(storage::write_private_cache(legacy, std::string("\xff\xfe", 2)));
  EXPECT_EQ(load_saved_kernel_config(e).error().text, "旧配置编码无效");
  ASSERT_TRUE(storage::write_file_atomic(storage::private_cache_stored_path(legacy), "QNP1 damaged beyond repair"));
  EXPECT_EQ(load_saved_kernel_config(e).error().text, "旧内核配置无法解密，请重新导入配置");
  EXPECT_EQ(core_config_load(e).error().text, "旧内核配置无法解密，请重新导入配置");

  ASSERT_TRUE(storage::write_private_cache(install_.work_dir() / "config.yaml", std::string("\xc3", 1)));
  EXPECT_EQ(load_saved_kernel_config(e).error().text, "配置编码无效");
}

TEST(ConfigText, WriteChecksItsLimits) {
  platform::TempDir dir;
  auto path = dir / "runtime.json";
  EXPECT_EQ(write_config_text(path, " \n ").error().text, "请填写内核配置");
  EXPECT_EQ(write_config_text(path, std::string(1'048'577, 'a')).error().text, "配置不能超过 1MB");
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_TRUE(write_config_text(path, std::string(1'048'576, 'a')));
  EXPECT_EQ(std::filesystem::file_size(path), 1'048'576u);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A connected client keeps one copy of its kernel's configuration: the save lets go of the text it
// shares with the kernel once it has staged it, and stores it once committed.
TEST(ConfigSaveText, StoresTheSharedTextAndLetsGoOfIt) {
  platform::TempDir dir;
  auto path = dir / "config.yaml";
  auto text = share_config_text(R"({"mode":"rule"})");
  auto save = std::make_shared<ConfigSave>(path, text);
  save->commit_after(nullptr, {}, {});
  ASSERT_TRUE(save->wait());
  EXPECT_EQ(text.use_count(), 1);
  EXPECT_EQ(*storage::read_private_cache(path), *text);
}

// The next start writes into the buffer of a text nothing reads any more, once: the one kept is
// handed out empty, and a second start meanwhile gets a buffer of its own.
TEST(ConfigSaveText, ATextLetGoLendsItsBufferToTheNextStartOnce) {
  (void)reused_config_buffer();
  std::string text(100'000, 'x');
  const char* bytes = text.data();
  auto shared = share_config_text(std::move(text));
  ASSERT_EQ(shared->data(), bytes);
  auto reader = shared;
  shared.reset();
  EXPECT_LT(reused_config_buffer().capacity(), 100'000u) << "lent while it was still read";
  reader.reset();
  auto reused = reused_config_buffer();
  EXPECT_TRUE(reused.empty());
  EXPECT_EQ(reused.data(), bytes);
  EXPECT_GE(reused.capacity(), 100'000u);
  EXPECT_LT(reused_config_buffer().capacity(), 100'000u);
}

}  // namespace
}  // namespace engine
