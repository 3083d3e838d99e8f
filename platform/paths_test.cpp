#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/constants.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

mode_t target_mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(PathsTest, XdgDefaultsJoinTheIdentifier) {
  TempDir t;
  auto paths = make_linux_paths(env_of({{"HOME", t.path().string()}}));
  EXPECT_EQ(paths->data_dir().value(), t.path() / ".local/share" / app_identifier());
  EXPECT_EQ(paths->cache_dir().value(), t.path() / ".cache" / app_identifier());
  EXPECT_EQ(paths->platform_state_dir().value(), t.path() / ".local/state/corvane-platform");
  // No runtime directory in this environment: the per-user temporary directory lives in the cache.
  auto tmp = paths->temp_dir();
  ASSERT_TRUE(tmp) << tmp.error().text;
  EXPECT_EQ(*tmp, t.path() / ".cache/corvane-tmp");
  EXPECT_EQ(target_mode_of(*tmp), 0700u);

  auto xdg = make_linux_paths(env_of({{"HOME", "/nonexistent"},
                                      {"XDG_DATA_HOME", (t.path() / "d").string()},
                                      {"XDG_CACHE_HOME", "relative/ignored"}}));
  EXPECT_EQ(xdg->data_dir().value(), t.path() / "d" / app_identifier());
  EXPECT_EQ(xdg->cache_dir().value(), fs::path("/nonexistent/.cache") / app_identifier());
}

TEST(PathsTest, EnvironmentSettingsOverrideEachRoot) {
  TempDir t;
  auto paths = make_linux_paths(env_of({{"HOME", "/nonexistent"},
                                        {kEnvDataDir, (t.path() / "data").string()},
                                        {kEnvCacheDir, (t.path() / "cache/").string()},
                                        {kEnvResourcesDir, (t.path() / "res").string()},
                                        {kEnvTempDir, (t.path() / "tmp").string()},
                                        {kEnvPlatformDir, (t.path() / "state").string()},
                                        {kEnvRuntimeDir, (t.path() / "run").string()}}));
  EXPECT_EQ(paths->data_dir().value(), t.path() / "data");
  EXPECT_EQ(paths->cache_dir().value(), t.path() / "cache/");
  EXPECT_EQ(paths->resources_dir().value(), t.path() / "res");
  EXPECT_EQ(paths->temp_dir().value(), t.path() / "tmp");
  EXPECT_EQ(paths->platform_state_dir().value(), t.path() / "state");
  EXPECT_EQ(paths->runtime_dir().value(), t.path() / "run");
  EXPECT_EQ(target_mode_of(t.path() / "run"), 0700u);
}

TEST(PathsTest, RelativeOverridesAreRefused) {
  auto paths = make_linux_paths(env_of({{kEnvDataDir, "data"}, {kEnvTempDir, "tmp"}}));
  auto data = paths->data_dir();
  ASSERT_FALSE(data);
  EXPECT_THAT(data.error().text, HasSubstr("CORVANE_DATA_DIR must be an absolute path"));
  EXPECT_FALSE(paths->temp_dir());
}

TEST(PathsTest, TemporaryDirectoryMustBePrivate) {
  TempDir t;
  auto shared = t.path() / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  auto paths = make_linux_paths(env_of({{kEnvTempDir, shared.string()}}));
  auto tmp = paths->temp_dir();
  ASSERT_FALSE(tmp);
  EXPECT_THAT(tmp.error().text, HasSubstr("not private"));

  // A world-writable XDG_RUNTIME_DIR is passed over, not used.
  auto fallback = make_linux_paths(env_of({{"HOME", t.path().string()}, {"XDG_RUNTIME_DIR", shared.string()}}));
  EXPECT_EQ(fallback->temp_dir().value(), t.path() / ".cache/corvane-tmp");
  // A private one is used.
  auto run = t.path() / "xdg-run";
  fs::create_directory(run);
  ::chmod(run.c_str(), 0700);
  auto with_run = make_linux_paths(env_of({{"HOME", t.path().string()}, {"XDG_RUNTIME_DIR", run.string()}}));
  EXPECT_EQ(with_run->temp_dir().value(), run / "corvane-tmp");
  EXPECT_EQ(with_run->runtime_dir().value(), run / "corvane");
}

TEST(PathsTest, ResourcesDefaultToBesideTheProgram) {
  auto paths = make_linux_paths(env_of({}));
  auto res = paths->resources_dir();
  ASSERT_TRUE(res);
  EXPECT_EQ(*res, executable_dir().value() / "resources");
}

TEST(PathsTest, FakeKeepsEverythingUnderItsRoot) {
  TempDir t;
  FakePaths paths(t.path());
  EXPECT_EQ(paths.data_dir().value(), t.path() / "data");
  EXPECT_TRUE(fs::is_directory(paths.temp_dir().value()));
  EXPECT_TRUE(fs::is_directory(paths.runtime_dir().value()));
}

}  // namespace
}  // namespace platform
