#include "platform/paths.h"

#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/constants.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"
#include "storage/test_files.h"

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

// The system's implementation.
std::unique_ptr<Paths> make_paths(EnvLookup env) {
#ifdef _WIN32
  return make_windows_paths(std::move(env));
#else
  return make_linux_paths(std::move(env));
#endif
}

TEST(PathsTest, EnvironmentSettingsOverrideEachRoot) {
  TempDir t;
  auto paths = make_paths(env_of({{"HOME", "/nonexistent"},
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
  EXPECT_FALSE(fs::exists(t.path() / "data")) << "the data folder is made by its user, not here";
  for (const char* made : {"tmp", "state", "run"}) EXPECT_TRUE(fs::is_directory(t.path() / made)) << made;
}

TEST(PathsTest, PrivateRootsAreMadeOwnerOnly) {
  TempDir t;
  auto paths = make_paths(env_of({{kEnvTempDir, (t.path() / "tmp").string()},
                                  {kEnvRuntimeDir, (t.path() / "a" / "run").string()}}));
  ASSERT_TRUE(paths->temp_dir());
  ASSERT_TRUE(paths->runtime_dir());
  if (auto why = storage::test_files::access_not_kept()) GTEST_SKIP() << *why;
  EXPECT_TRUE(storage::test_files::owner_only(t.path() / "tmp", true));
  EXPECT_TRUE(storage::test_files::owner_only(t.path() / "a", true));
  EXPECT_TRUE(storage::test_files::owner_only(t.path() / "a" / "run", true));
}

TEST(PathsTest, RelativeOverridesAreRefused) {
  auto paths = make_paths(env_of({{kEnvDataDir, "data"}, {kEnvTempDir, "tmp"}}));
  auto data = paths->data_dir();
  ASSERT_FALSE(data);
  EXPECT_THAT(data.error().text, HasSubstr("CORVANE_DATA_DIR must be an absolute path"));
  EXPECT_FALSE(paths->temp_dir());
}

TEST(PathsTest, ASharedTemporaryDirectoryIsRefused) {
  TempDir t;
  auto shared = t.path() / "shared";
  fs::create_directory(shared);
#ifdef _WIN32
  storage::test_files::open_to_others(shared);
#else
  ::chmod(shared.c_str(), 01777);
#endif
  auto paths = make_paths(env_of({{kEnvTempDir, shared.string()}}));
  auto tmp = paths->temp_dir();
  ASSERT_FALSE(tmp);
  EXPECT_THAT(tmp.error().text, HasSubstr("not private"));
  auto file = make_paths(env_of({{kEnvRuntimeDir, (t.path() / "file").string()}}));
  storage::test_files::put(t.path() / "file", "x");
  EXPECT_FALSE(file->runtime_dir()) << "a file in the folder's place";
}

TEST(PathsTest, ResourcesDefaultToBesideTheProgram) {
  auto paths = make_paths(env_of({}));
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

#ifdef _WIN32
// The folders the system also names in the environment of every process.
fs::path env_folder(const wchar_t* name) {
  const wchar_t* v = ::_wgetenv(name);
  return v ? fs::path(v) : fs::path();
}

TEST(WindowsPathsTest, KnownFoldersJoinTheIdentifier) {
  auto paths = make_windows_paths(env_of({}));
  const auto roaming = env_folder(L"APPDATA"), local = env_folder(L"LOCALAPPDATA");
  ASSERT_FALSE(roaming.empty());
  ASSERT_FALSE(local.empty());
  EXPECT_EQ(paths->data_dir().value(), roaming / app_identifier());
  EXPECT_EQ(paths->cache_dir().value(), local / app_identifier());
  EXPECT_EQ(paths->platform_state_dir().value(), local / "corvane-platform");
  EXPECT_EQ(paths->runtime_dir().value(), local / "corvane-runtime");
  auto tmp = paths->temp_dir();
  ASSERT_TRUE(tmp) << tmp.error().text;
  EXPECT_EQ(tmp->filename(), "corvane-tmp");
  EXPECT_TRUE(fs::is_directory(*tmp));
  EXPECT_EQ(fs::weakly_canonical(tmp->parent_path()), fs::weakly_canonical(env_folder(L"TEMP")));
}
#else
mode_t target_mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(LinuxPathsTest, XdgDefaultsJoinTheIdentifier) {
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

TEST(LinuxPathsTest, OnlyAPrivateRuntimeDirectoryIsUsed) {
  TempDir t;
  auto shared = t.path() / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);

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

#endif

}  // namespace
}  // namespace platform
