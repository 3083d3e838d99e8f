#include "app/kernel_check_env.h"

#include <fstream>

#include <gtest/gtest.h>

#include "storage/atomic_file.h"
#include "base/json.h"
#include "engine/test_kernel.h"
#include "engine/tun_section.h"
#include "settings/overlay.h"

namespace app {
namespace {

struct FixedPolicy final : settings::PolicySource {
  base::Result<settings::ModePolicy> current() override { return settings::ModePolicy{"", "rule", true}; }
};

class KernelCheckEnvTest : public ::testing::Test {
 protected:
  EngineKernelCheckEnv env(std::vector<std::pair<std::string, std::string>> control = {}) {
    engine::ConfigTestOptions options;
    options.env_add = std::move(control);
    return EngineKernelCheckEnv(install_.paths,
                                [this](const std::string& config, const settings::Settings& s) {
                                  ++splits_;
                                  return settings::apply_advanced_overlay_with_policy(config, s, policy_);
                                },
                                options);
  }

  engine::testing::Install install_;
  FixedPolicy policy_;
  int splits_ = 0;
};

TEST_F(KernelCheckEnvTest, PlaceholderLineIsTheOneTheSettingsAreCheckedWith) {
  auto built = env().placeholder_config();
  ASSERT_TRUE(built) << built.error().text;
  auto fixture = storage::read_file_nofollow(std::filesystem::path(CORVANE_SETTINGS_TESTDATA) / "overlay" / "input.json");
  ASSERT_TRUE(fixture);
  EXPECT_TRUE(base::json::same_value(*base::json::parse(*built), *base::json::parse(*fixture))) << *built;
}

TEST_F(KernelCheckEnvTest, DefaultSettingsPassTheInstalledKernelWithAndWithoutTun) {
  auto check = env();
  settings::Settings s;
  auto checked = settings::check_advanced_with_kernel(check, s);
  EXPECT_TRUE(checked) << checked.error().text;
  EXPECT_EQ(splits_, 1);
  auto tun = check.apply_tun_section(*check.placeholder_config(), s);
  ASSERT_TRUE(tun);
  EXPECT_EQ(engine::config_tun_enabled(*tun), true);
}

TEST_F(KernelCheckEnvTest, ARefusalOfTheKernelIsTheCheckAnswer) {
  auto check = env(install_.control({{"test_fail", "unknown stack"}}));
  auto checked = settings::check_advanced_with_kernel(check, settings::Settings{});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text, engine::kConfigRefused);
}

TEST_F(KernelCheckEnvTest, AModifiedKernelIsNeverRun) {
  {
    std::ofstream kernel(install_.kernel(), std::ios::binary | std::ios::app);
    kernel << 'x';
    ASSERT_TRUE(kernel.flush());
  }
  auto check = env();
  auto checked = settings::check_advanced_with_kernel(check, settings::Settings{});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text, engine::kKernelFileModified);
}

}  // namespace
}  // namespace app
